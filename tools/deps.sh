#!/usr/bin/env bash
# Installs the Debian packages that building and testing kiv (and building its Debian
# package) needs, if any is missing;
# with the argument "build", only those that building and running the programs need
# (`make demo`); with "fuzz", also those of `make fuzz` (AFL++ with its LLVM tools).
# As root it runs apt-get; otherwise it prints the command to run and fails.
set -euo pipefail

# Building: the compiler, CMake and make, liblzma's development files (found through
# pkg-config) and gettext's msgfmt for the catalogues. The programs then need nothing
# more: liblzma comes with its development files, libintl with the C library.
packages=(g++ cmake make pkg-config liblzma-dev gettext)
# Testing: GoogleTest; tar, locales (localedef) and util-linux's more(1) for the tests
# of tar, translations and kivmore; less and shellcheck for the helper scripts;
# groff-base, man-db and mandoc check and render the manual pages; bash-completion
# runs the completion; dpkg-dev, debhelper and lintian build and check the Debian
# package (`make deb`, and its test).
if [ "${1:-}" != build ]; then
	packages+=(libgtest-dev tar util-linux locales groff-base man-db mandoc bash-completion
		less shellcheck dpkg-dev debhelper lintian)
fi
if [ "${1:-}" = fuzz ]; then
	packages+=(afl++ lld llvm)
fi
missing=()
for p in "${packages[@]}"; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
		missing+=("$p")
	fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
	echo "Installing: ${missing[*]}"
	export DEBIAN_FRONTEND=noninteractive
	apt-get update -q
	apt-get install -y -q --no-install-recommends "${missing[@]}"
else
	echo "Missing packages: ${missing[*]}" >&2
	echo "Run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
	exit 1
fi
