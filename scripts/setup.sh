#!/usr/bin/env bash
# Makes sure the tools and libraries the build needs are installed (Debian/Ubuntu).
# As root, missing packages are installed with apt-get; otherwise they are listed and the
# script fails.
set -euo pipefail

# libcli11-dev and nlohmann-json3-dev are for the localreplay tool only (header-only).
# librsvg2-bin (rsvg-convert), chromium and libpng-dev: the timeline's pictures, drawn by a real SVG
# renderer and a browser in its tests; rsvg-convert also makes the tool's PNG output.
# libzstd-dev, libsodium-dev and libssl-dev (and pkg-config, which finds the first two): the codec
# module only.
# zsh and fish: the tests try the tool's completion scripts in their own shells.
# libcurl4-openssl-dev and libssl-dev: the object-store client (S3 over libcurl, signed with OpenSSL's
# hashes); swift-proxy, swift-account, swift-container, swift-object, memcached and curl: the local
# Swift with its S3 layer that scripts/object-store.sh runs for the object-store tests.
PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev librsvg2-bin chromium libpng-dev pkg-config libzstd-dev libsodium-dev zsh fish
	libcurl4-openssl-dev libssl-dev curl swift-proxy swift-account swift-container swift-object memcached)

is_installed() {
	dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

if ! command -v dpkg-query >/dev/null 2>&1; then
	# Not a Debian system: check the commands at least and leave the rest to the build.
	for tool in cmake ninja g++ clang++; do
		command -v "$tool" >/dev/null 2>&1 || { echo "setup: '$tool' is missing; install it first." >&2; exit 1; }
	done
	exit 0
fi

missing=()
for package in "${PACKAGES[@]}"; do
	is_installed "$package" || missing+=("$package")
done
if [[ ${#missing[@]} -eq 0 ]]; then
	exit 0
fi

if [[ $(id -u) -ne 0 ]] || ! command -v apt-get >/dev/null 2>&1; then
	echo "setup: missing packages: ${missing[*]}" >&2
	echo "setup: run as root (or: sudo apt-get install ${missing[*]})" >&2
	exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
