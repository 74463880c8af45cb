#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test in the debug build, under
# AddressSanitizer + UndefinedBehaviorSanitizer (asan) and under ThreadSanitizer (tsan).
#
#   scripts/run-tests.sh            # debug, asan and tsan
#   scripts/run-tests.sh asan       # one preset (debug, release, asan or tsan)
#
# Build trees go to build/<preset> (LOCALREPLAY_BUILD_ROOT overrides "build").
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
BUILD_ROOT=${LOCALREPLAY_BUILD_ROOT:-$ROOT/build}
JOBS=$(nproc)

presets=(debug asan tsan)
if [[ $# -gt 1 ]]; then
	echo "usage: $0 [debug|release|asan|tsan]" >&2
	exit 2
fi
if [[ $# -eq 1 ]]; then
	case $1 in
		debug | release | asan | tsan) presets=("$1") ;;
		*)
			echo "usage: $0 [debug|release|asan|tsan]" >&2
			exit 2
			;;
	esac
fi

"$ROOT/scripts/setup.sh"

# The object-store tests talk to a local Swift, started once for every preset and stopped at the
# end; they are skipped (and say so) when no store is reachable. In CI a store that does not start
# is a failure, not a reason to skip.
if [[ -z ${LOCALREPLAY_S3_ENDPOINT:-} ]]; then
	export LOCALREPLAY_OBJECT_STORE_DIR=$BUILD_ROOT/object-store-tests
	if store=$("$ROOT/scripts/object-store.sh" start); then
		eval "$store"
		trap '"$ROOT/scripts/object-store.sh" stop' EXIT
	elif [[ ${CI:-} == true ]]; then
		echo "==== the object store did not start" >&2
		exit 1
	else
		echo "==== no object store: its tests are skipped" >&2
	fi
fi

run_preset() {
	local preset=$1
	local dir=$BUILD_ROOT/$preset
	local runner=""
	echo "==== $preset: configure and build ($dir)"
	# Called in a condition, where errexit does not apply: every step checks for itself.
	cmake --preset "$preset" -B "$dir" -DLOCALREPLAY_BUILD_TESTS=ON || return 1
	cmake --build "$dir" -j "$JOBS" || return 1

	local sanitizer_env=()
	case $preset in
		asan)
			sanitizer_env=("ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1" "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
			runner=$("$ROOT/scripts/sanitizer-runner.sh" address,undefined) || return 1
			;;
		tsan)
			sanitizer_env=("TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
			runner=$("$ROOT/scripts/sanitizer-runner.sh" thread) || return 1
			;;
	esac
	echo "==== $preset: test${runner:+ (under: $runner)}"
	# ctest --preset would ignore a build tree moved by LOCALREPLAY_BUILD_ROOT, so the tree is
	# named here; the options match the test presets.
	# shellcheck disable=SC2086 # the runner is a command prefix of several words
	env "${sanitizer_env[@]}" $runner ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --no-tests=error
}

failed=()
for preset in "${presets[@]}"; do
	if ! run_preset "$preset"; then
		failed+=("$preset")
	fi
done

if [[ ${#failed[@]} -ne 0 ]]; then
	echo "==== FAILED: ${failed[*]}" >&2
	exit 1
fi
echo "==== all tests passed: ${presets[*]}"
