#!/usr/bin/env bash
# Prints the command prefix needed to run programs built with -fsanitize=$1 on this machine:
# nothing when they run as they are, or "setarch <arch> -R" when the kernel's address-space
# randomisation breaks the sanitizer's memory layout (clang 14 reports "unexpected memory
# mapping" under kernels with many random mmap bits). Fails when neither works.
set -euo pipefail

flags=${1:?usage: sanitizer-runner.sh address,undefined|thread}
compiler=${CXX_FOR_PROBE:-clang++}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/probe.cpp" <<'CPP'
#include <thread>
int main()
{
	int Value = 0;
	std::thread Worker([&Value] { Value = 1; });
	Worker.join();
	return Value == 1 ? 0 : 1;
}
CPP
"$compiler" -fsanitize="$flags" -pthread "$dir/probe.cpp" -o "$dir/probe"

if "$dir/probe" >"$dir/out" 2>&1; then
	exit 0
fi
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R "$dir/probe" >/dev/null 2>&1; then
	if ! grep -q "unexpected memory mapping" "$dir/out"; then
		echo "sanitizer-runner: -fsanitize=$flags needs address randomisation off here:" >&2
		sed 's/^/  /' "$dir/out" >&2
	fi
	echo "setarch $(uname -m) -R"
	exit 0
fi
echo "sanitizer-runner: programs built with -fsanitize=$flags do not run on this machine:" >&2
sed 's/^/  /' "$dir/out" >&2
exit 1
