#!/usr/bin/env bash
# Sets up the machine, builds the release preset and runs the main job: the command-line tool's
# demo ("localreplay demo"), which records a synthetic match through the module, plays it back,
# seeks and lists it, and exits 0 only when every check passed.
#
# Build tree: build/release (LOCALREPLAY_BUILD_ROOT overrides "build"). Extra arguments go to
# the program that runs. Set-up and build output go to stderr, so stdout carries only the
# program's result: scripts/run-main.sh --json | jq .
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
BUILD_ROOT=${LOCALREPLAY_BUILD_ROOT:-$ROOT/build}
DIR=$BUILD_ROOT/release

"$ROOT/scripts/setup.sh" >&2

# The main job needs the libraries, the module and the tool only: no tests, benchmarks or
# fuzzers (the test command builds those).
cmake --preset release -B "$DIR" -DLOCALREPLAY_BUILD_TESTS=OFF -DLOCALREPLAY_BUILD_BENCHMARKS=OFF -DLOCALREPLAY_BUILD_FUZZERS=OFF -DLOCALREPLAY_BUILD_TOOLS=ON >&2
cmake --build "$DIR" -j "${LOCALREPLAY_JOBS:-$(nproc)}" >&2

# Programs land in bin/; older layouts put them beside their sources under Tools/.
find_program() {
	local name=$1 candidate
	for candidate in "$DIR/bin/$name" "$DIR/Tools/$name" "$DIR/Tools/$name/$name"; do
		if [[ -x $candidate && -f $candidate ]]; then
			echo "$candidate"
			return 0
		fi
	done
	return 1
}

if tool=$(find_program localreplay); then
	echo "==== $tool demo $*" >&2
	exec "$tool" demo "$@"
fi
echo "run-main: localreplay was not built in $DIR" >&2
exit 1
