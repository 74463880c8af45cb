#!/usr/bin/env bash
# Builds the release preset and runs every benchmark program, then prints one table of the speed
# and memory figures: each one's median over its repetitions, the spread (min-max), the goal and
# whether the median meets it. Every program measures its baseline in the same run, in turns.
#
#   scripts/run-benchmarks.sh                 # all programs
#   scripts/run-benchmarks.sh Recording Library   # the programs whose names start so
#
# Sizes and repetitions can be lowered for a quick look (see each program's head comment), for
# example LOCALREPLAY_BENCH_REPETITIONS=5 LOCALREPLAY_PLAYBACK_BENCH_MIB=256. The programs' own
# Google Benchmark output goes to build/release/benchmarks/<program>.txt.
#
# The machine may be shared: LOCALREPLAY_BENCH_CPUS (a taskset CPU list such as 8-14) pins every
# program to those CPUs, so that its sides compete with the same neighbours; the table's head says
# how loaded the machine was. The build uses LOCALREPLAY_BUILD_JOBS jobs (4 by default).
# After the table come the processors each figure's threads ran on (game thread, workers).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
BUILD_ROOT=${LOCALREPLAY_BUILD_ROOT:-$ROOT/build}
DIR=$BUILD_ROOT/release
JOBS=${LOCALREPLAY_BUILD_JOBS:-4}
PIN=()
if [[ -n ${LOCALREPLAY_BENCH_CPUS:-} ]]; then
	PIN=(taskset -c "$LOCALREPLAY_BENCH_CPUS")
fi

OUT=$DIR/benchmarks
mkdir -p "$OUT"
# Set-up and build output go to a log, so that stdout holds the table only.
if ! { "$ROOT/scripts/setup.sh" && cmake --preset release -B "$DIR" -DLOCALREPLAY_BUILD_TESTS=OFF -DLOCALREPLAY_BUILD_BENCHMARKS=ON &&
	cmake --build "$DIR" -j "$JOBS"; } >"$OUT/build.txt" 2>&1; then
	cat "$OUT/build.txt" >&2
	echo "run-benchmarks: the release build failed" >&2
	exit 1
fi

programs=(RecordingBenchmark DurabilityBenchmark StuckWorkerBenchmark PlaybackBenchmark ReplayInfoBenchmark LibraryBenchmark TimelineBenchmark CodecBenchmark AeadBenchmark ObjectStoreBenchmark)
if [[ $# -gt 0 ]]; then
	chosen=()
	for program in "${programs[@]}"; do
		for prefix in "$@"; do
			if [[ $program == "$prefix"* ]]; then
				chosen+=("$program")
				break
			fi
		done
	done
	programs=("${chosen[@]}")
fi

# The object-store figures need a server: a local Swift for this run unless one is given.
if [[ " ${programs[*]} " == *" ObjectStoreBenchmark "* && -z ${LOCALREPLAY_S3_ENDPOINT:-} ]]; then
	export LOCALREPLAY_OBJECT_STORE_DIR=$BUILD_ROOT/object-store-benchmarks
	if store=$("$ROOT/scripts/object-store.sh" start 2>>"$OUT/build.txt"); then
		eval "$store"
		trap '"$ROOT/scripts/object-store.sh" stop 2>>"$OUT/build.txt"' EXIT
	else
		echo "run-benchmarks: the object store did not start (see $OUT/build.txt); its figures are skipped" >&2
	fi
fi
export LOCALREPLAY_TOOL=${LOCALREPLAY_TOOL:-$DIR/bin/localreplay}

figures=$OUT/figures.tsv
placements=$OUT/placements.tsv
: >"$figures"
: >"$placements"
failed=()
for program in "${programs[@]}"; do
	echo "==== $program" >&2
	if "${PIN[@]}" "$DIR/bin/$program" >"$OUT/$program.txt" 2>&1; then
		grep '^FIGURE' "$OUT/$program.txt" | cut -f2- >>"$figures" || true
		grep '^PLACEMENT' "$OUT/$program.txt" | cut -f2- >>"$placements" || true
	else
		failed+=("$program")
		echo "$program failed; its output is in $OUT/$program.txt" >&2
	fi
done

echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs${LOCALREPLAY_BENCH_CPUS:+, pinned to $LOCALREPLAY_BENCH_CPUS}"
{
	printf 'figure\tmedian\tmin-max\tgoal\tmet\n'
	awk -F'\t' '{ printf "%s\t%s\t%s-%s\t%s\t%s\n", $1, $2, $3, $4, $5, $6 }' "$figures"
} | column -t -s $'\t'

if [[ -s $placements ]]; then
	echo
	echo "where the threads ran (processors${LOCALREPLAY_BENCH_CPUS:+, pinned to $LOCALREPLAY_BENCH_CPUS}):"
	awk -F'\t' '{ printf "  %s: %s\n", $1, $2 }' "$placements"
fi

if [[ ${#failed[@]} -ne 0 ]]; then
	echo "==== FAILED: ${failed[*]}" >&2
	exit 1
fi
