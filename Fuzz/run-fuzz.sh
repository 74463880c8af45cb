#!/usr/bin/env bash
# Builds the fuzzers with clang, libFuzzer, ASan and UBSan in build/fuzz and runs each target for
# a bounded time. Fails on any crash, leak, timeout or undefined behaviour; the input that did it
# is left in build/fuzz/artifacts/ (copy it into Fuzz/regressions/ with the fix).
#
#   Fuzz/run-fuzz.sh [seconds]     run for that long in all, split across the targets (default 60)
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
# Each target: name, corpus folder under Fuzz/corpus, longest input, share of the time (percent).
# Recovery and playback start from the index reader's seeds (their own folders stay empty).
Targets=(
  "ReplayInfoFuzzer replayinfo 8192 35"
  "CodecPayloadFuzzer codecpayload 4096 20"
  "ListingCacheFuzzer listingcache 4096 5"
  "RecoverFuzzer recover 8192 20"
  "PlaybackFuzzer playback 8192 20"
)
TargetNames=()
for Target in "${Targets[@]}"; do
  read -r Name _ <<<"$Target"
  TargetNames+=("$Name")
done
ninja -C "$Build" "${TargetNames[@]}" ReplayInfoSeedGen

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
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$Build/artifacts"
for Target in "${Targets[@]}"; do
  read -r Name Corpus MaxLen Share <<<"$Target"
  TargetSeconds=$(( Seconds * Share / 100 ))
  if [ "$TargetSeconds" -lt 1 ]; then TargetSeconds=1; fi
  mkdir -p "$Build/corpus/$Corpus" "$Root/Fuzz/corpus/$Corpus"
  echo "fuzz: $Name for ${TargetSeconds}s"
  # shellcheck disable=SC2086 # the runner is a command prefix of several words
  $Runner "$Build/bin/$Name" \
    -max_total_time="$TargetSeconds" \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -max_len="$MaxLen" \
    -print_final_stats=1 \
    -artifact_prefix="$Build/artifacts/$Name-" \
    "$Build/corpus/$Corpus" "$Root/Fuzz/corpus/$Corpus" "$Root/Fuzz/corpus/replayinfo" "$Root/Fuzz/regressions"
done
