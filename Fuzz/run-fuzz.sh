#!/usr/bin/env bash
# Builds the fuzzers with clang, libFuzzer, ASan and UBSan in build/fuzz and runs ReplayInfoFuzzer
# for a bounded time. Fails on any crash, leak, timeout or undefined behaviour; the input that
# did it is left in build/fuzz/artifacts/ (copy it into Fuzz/regressions/ with the fix).
#
#   Fuzz/run-fuzz.sh [seconds]     run for that long (default 60)
#   Fuzz/run-fuzz.sh --seeds       regenerate Fuzz/corpus/replayinfo from the test fixture
set -euo pipefail

Root=$(cd "$(dirname "$0")/.." && pwd)
Build="$Root/build/fuzz"
Seconds=60
RegenerateSeeds=0
case "${1:-}" in
  --seeds) RegenerateSeeds=1 ;;
  "") ;;
  *) Seconds=$1 ;;
esac

Instrument="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$Root" -B "$Build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DLOCALREPLAY_BUILD_FUZZERS=ON \
  -DLOCALREPLAY_BUILD_TESTS=OFF \
  -DLOCALREPLAY_BUILD_BENCHMARKS=OFF \
  -DLOCALREPLAY_BUILD_TOOLS=OFF \
  "-DCMAKE_CXX_FLAGS=$Instrument" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
ninja -C "$Build" ReplayInfoFuzzer ReplayInfoSeedGen

# Some kernels need address randomisation off for clang 14's sanitizers.
Runner=""
if [ -x "$Root/scripts/sanitizer-runner.sh" ]; then
  Runner=$("$Root/scripts/sanitizer-runner.sh" address,undefined)
fi

if [ "$RegenerateSeeds" = 1 ]; then
  rm -f "$Root/Fuzz/corpus/replayinfo/"*
  $Runner "$Build/bin/ReplayInfoSeedGen" "$Root/Fuzz/corpus/replayinfo"
  echo "seeds written to Fuzz/corpus/replayinfo"
  exit 0
fi

# New inputs go to the build folder; the committed seeds and regressions are only read.
mkdir -p "$Build/corpus/replayinfo" "$Build/artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# shellcheck disable=SC2086 # the runner is a command prefix of several words
$Runner "$Build/bin/ReplayInfoFuzzer" \
  -max_total_time="$Seconds" \
  -timeout=10 \
  -rss_limit_mb=2048 \
  -max_len=8192 \
  -print_final_stats=1 \
  -artifact_prefix="$Build/artifacts/" \
  "$Build/corpus/replayinfo" "$Root/Fuzz/corpus/replayinfo" "$Root/Fuzz/regressions"
