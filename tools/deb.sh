#!/bin/sh
# Builds the Debian package of this source tree in OUT (default: build-deb): the sources
# as the work tree has them (what git tracks or would track, untracked files that are not
# ignored included; outside git, the tree without its build directories) are copied to
# OUT/kiv-VERSION, where `dpkg-buildpackage -us -uc -b` builds the package, which lands
# in OUT; then lintian must have nothing to say about it, not even information.
# DEB_BUILD_OPTIONS and DEB_BUILD_PROFILES pass through: "nocheck" in both skips the
# test suite and what only it needs.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$top/build-deb"}
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
src="$out/kiv-$version"

rm -rf "$src"
mkdir "$src"
cd "$top"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
	# A file deleted in the work tree but still in the index is not copied.
	# shellcheck disable=SC2016 # the inner shell expands them
	git ls-files -z --cached --others --exclude-standard |
		xargs -0 sh -c 'for f; do [ ! -e "$f" ] || printf "%s\0" "$f"; done' sh |
		tar --null -T - -cf - | tar -xf - -C "$src"
else
	tar --exclude='./build' --exclude='./build-*' --exclude='./obj-*' \
		--exclude='./debian/kiv' --exclude='./debian/.debhelper' --exclude='./debian/tmp' \
		-cf - . | tar -xf - -C "$src"
fi

cd "$src"
dpkg-buildpackage -us -uc -b
deb="$out/kiv_${version}_$(dpkg --print-architecture).deb"
# Every tag counts, the informational ones too; overrides are not taken.
said=$(lintian --display-info --no-override "$deb")
if [ -n "$said" ]; then
	printf '%s\n' "$said" >&2
	printf 'deb.sh: lintian: the package is not clean\n' >&2
	exit 1
fi
printf 'deb.sh: %s: built, lintian-clean\n' "$deb"
