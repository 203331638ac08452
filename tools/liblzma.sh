#!/usr/bin/env bash
# The liblzma that the default build links statically: Debian's binary packages
# liblzma-dev and liblzma5 of one pinned version, fetched with `apt-get download` through
# an apt of its own (its own sources list, lists, state and cache under CACHE/apt: nothing
# is installed, and the system's apt configuration is read but never changed), checked
# against the SHA-256s below before `dpkg-deb -x` unpacks them. Only these two binary
# packages are ever fetched.
#
#   tools/liblzma.sh fetch CACHE
#       prints the directory under CACHE that holds usr/include/lzma.h and
#       usr/lib/TRIPLET/liblzma.a of the pinned version, fetching and unpacking it first
#       if it is not there yet (once: later builds and other build trees reuse it)
#   tools/liblzma.sh version
#       prints the pinned liblzma version (as in lzma.h: 5.8.1)
#   tools/liblzma.sh hashes DEBIAN_VERSION SUITE [ARCH]
#       for moving the pin: fetches the packages of that version from that suite into a
#       scratch directory and prints their lines for the table below
#
# Moving to another version: run `tools/liblzma.sh hashes 5.8.2-1 forky` (and again with
# arm64 as ARCH), put the upstream and the Debian version, the suite and the printed
# lines below in place of the old ones, then `make check`. The packages are fetched from the suite's pool, so a
# version that the suite no longer carries (a point release replaced it) must be moved
# from too. Versions 5.6.0 and 5.6.1 are refused: their releases carry a backdoor
# (CVE-2024-3094).
#
# KIV_LIBLZMA_ARCHIVE names another Debian mirror (the tests name one that cannot be
# reached). On a failure the message names the way out: -DKIV_LIBLZMA=system.
set -euo pipefail

pin_upstream=5.8.1
pin_version=5.8.1-1+deb13u2
pin_suite=trixie
# architecture, package, SHA-256 of its .deb
pin_hashes="
amd64 liblzma-dev 7b5104b0418b2e958447f74c135841aefda555293ac7f7494cfc7a16b7180816
amd64 liblzma5 b38acab30f295bf1066a6632e31cbd0a1980f2924b38040cda131d5dea5384ec
arm64 liblzma-dev 235ab11a37fb6126237552e1995ff927689516b64fc06b5fe44649142b7e655e
arm64 liblzma5 88f3aa499dc30edf01b9209ab40f11e37edfbecef971f84f4721de1874ed4827
"
packages=(liblzma-dev liblzma5)
archive=${KIV_LIBLZMA_ARCHIVE:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

way_out="To build against the system's liblzma instead, configure with -DKIV_LIBLZMA=system (make CMAKE_FLAGS=-DKIV_LIBLZMA=system)."

fail() {
	echo "liblzma.sh: $*" >&2
	[ -z "$way_out" ] || echo "liblzma.sh: $way_out" >&2
	exit 1
}

usage() {
	echo "Usage: tools/liblzma.sh fetch CACHE | version | hashes DEBIAN_VERSION SUITE [ARCH]" >&2
	exit 2
}

# The upstream part of a Debian version: no epoch, no revision. Debian's
# 5.6.1+really5.4.5 is 5.4.5.
upstream_of() {
	local v=${1#*:}
	v=${v%-*}
	case $v in
		*+really*) v=${v#*+really} ;;
	esac
	echo "$v"
}

refuse_backdoor() { # version, where it comes from
	case $1 in
		5.6.0 | 5.6.0[!0-9]* | 5.6.1 | 5.6.1[!0-9]*)
			fail "liblzma $1 ($2) is refused: the 5.6.0 and 5.6.1 releases carry a backdoor (CVE-2024-3094)" ;;
	esac
}

# The version lzma.h of the tree in $1 declares.
header_version() {
	local h=$1/usr/include/lzma/version.h major minor patch
	major=$(sed -n 's/^#define LZMA_VERSION_MAJOR \([0-9]*\)$/\1/p' "$h")
	minor=$(sed -n 's/^#define LZMA_VERSION_MINOR \([0-9]*\)$/\1/p' "$h")
	patch=$(sed -n 's/^#define LZMA_VERSION_PATCH \([0-9]*\)$/\1/p' "$h")
	echo "$major.$minor.$patch"
}

deb_name() { # package, version, architecture: the file apt-get download writes
	echo "${1}_${2/:/%3a}_${3}.deb"
}

# apt-get with a configuration of its own under $apt_dir, reading suite $1 for
# architecture $2 from the archive. Sets apt_opts.
private_apt() {
	local suite=$1 arch=$2 signed=trusted=yes
	mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
	: >"$apt_dir/status"
	# Where Debian's keyring is installed apt checks the archive's signatures; the
	# SHA-256s of the packages are checked in any case.
	[ -r "$keyring" ] && signed="signed-by=$keyring"
	echo "deb [arch=$arch $signed] $archive $suite main" >"$apt_dir/sources.list"
	apt_opts=(
		-o "Dir::Etc::SourceList=$apt_dir/sources.list"
		-o "Dir::Etc::SourceParts=$apt_dir/parts"
		-o "Dir::Etc::Preferences=$apt_dir/preferences"
		-o "Dir::Etc::PreferencesParts=$apt_dir/parts"
		-o "Dir::State=$apt_dir"
		-o "Dir::State::Lists=$apt_dir/lists"
		-o "Dir::State::status=$apt_dir/status"
		-o "Dir::Cache=$apt_dir/cache"
		-o "Dir::Cache::Archives=$apt_dir/cache/archives"
		-o "APT::Architecture=$arch"
		-o "APT::Architectures=$arch"
		-o "APT::Sandbox::User=$(id -un)"
		-o "Acquire::Languages=none"
		-o "Acquire::Retries=2"
		-o "Acquire::http::Timeout=30"
	)
}

# Fetches the packages of version $1 from suite $2 for architecture $3 into the current
# directory; apt's output goes to $apt_dir/log.
download() {
	local version=$1 suite=$2 arch=$3 p wanted=()
	private_apt "$suite" "$arch"
	for p in "${packages[@]}"; do
		wanted+=("$p=$version")
	done
	echo "liblzma.sh: fetching ${packages[*]} $version ($arch) from $archive $suite" >&2
	if ! apt-get "${apt_opts[@]}" -q update </dev/null >"$apt_dir/log" 2>&1 ||
		! apt-get "${apt_opts[@]}" -q download "${wanted[@]}" </dev/null >>"$apt_dir/log" 2>&1; then
		sed 's/^/  /' "$apt_dir/log" >&2
		fail "could not fetch ${packages[*]} $version from $archive ($suite)"
	fi
}

sha256_of() { sha256sum "$1" | cut -d' ' -f1; }

pinned_hash() { # architecture, package
	echo "$pin_hashes" | awk -v a="$1" -v p="$2" '$1 == a && $2 == p { print $3 }'
}

# Fails unless the .deb $1 is the one pinned for architecture $2 and package $3; $4 is
# added to the message.
verify() {
	local got want
	got=$(sha256_of "$1")
	want=$(pinned_hash "$2" "$3")
	if [ "$got" != "$want" ]; then
		fail "$1 has the SHA-256 $got, but tools/liblzma.sh pins $want: not unpacked.${4:-}"
	fi
}

# What a failed or interrupted fetch leaves behind.
scratch=
unpack=
trap 'rm -rf "$scratch" "$unpack"' EXIT

fetch() {
	local cache=$1 arch p deb tree stamp missing=
	refuse_backdoor "$(upstream_of "$pin_version")" "the pin in tools/liblzma.sh"
	arch=$(dpkg --print-architecture 2>/dev/null) || fail "dpkg cannot tell this machine's architecture"
	stamp="$pin_version $arch $(echo "$pin_hashes" | awk -v a="$arch" '$1 == a { printf "%s ", $3 }')"
	for p in "${packages[@]}"; do
		[ -n "$(pinned_hash "$arch" "$p")" ] || fail "tools/liblzma.sh pins no $p for the architecture $arch"
	done
	mkdir -p "$cache"
	cache=$(cd "$cache" && pwd)
	tree=$cache/liblzma-$pin_version-$arch
	if [ "$(cat "$tree/.pinned" 2>/dev/null)" = "$stamp" ]; then
		echo "$tree"
		return
	fi

	# One fetch at a time: build trees configured side by side share the cache.
	exec 9>"$cache/lock"
	flock 9
	if [ "$(cat "$tree/.pinned" 2>/dev/null)" = "$stamp" ]; then
		echo "$tree"
		return
	fi

	apt_dir=$cache/apt
	mkdir -p "$cache/debs"
	for p in "${packages[@]}"; do
		[ -f "$cache/debs/$(deb_name "$p" "$pin_version" "$arch")" ] || missing=1
	done
	if [ -n "$missing" ]; then
		scratch=$(mktemp -d "$cache/download.XXXXXX")
		(cd "$scratch" && download "$pin_version" "$pin_suite" "$arch")
		for p in "${packages[@]}"; do
			deb=$(deb_name "$p" "$pin_version" "$arch")
			if [ ! -f "$cache/debs/$deb" ]; then
				verify "$scratch/$deb" "$arch" "$p"
				mv "$scratch/$deb" "$cache/debs/$deb"
			fi
		done
		# The lists were for this fetch only.
		rm -rf "$apt_dir"
	fi

	# Every package is checked before any is unpacked.
	for p in "${packages[@]}"; do
		verify "$cache/debs/$(deb_name "$p" "$pin_version" "$arch")" "$arch" "$p" \
			" Remove the file to fetch it again."
	done

	local version
	unpack=$(mktemp -d "$cache/unpack.XXXXXX")
	for p in "${packages[@]}"; do
		dpkg-deb -x "$cache/debs/$(deb_name "$p" "$pin_version" "$arch")" "$unpack"
	done
	version=$(header_version "$unpack")
	refuse_backdoor "$version" "lzma.h of $pin_version"
	if [ "$version" != "$pin_upstream" ]; then
		fail "the packages $pin_version hold liblzma $version, not $pin_upstream"
	fi
	echo "$stamp" >"$unpack/.pinned"
	rm -rf "$tree"
	mv "$unpack" "$tree"
	unpack=
	echo "$tree"
}

hashes() {
	local version=$1 suite=$2 arch=${3:-$(dpkg --print-architecture)} p
	way_out=
	refuse_backdoor "$(upstream_of "$version")" "asked for"
	scratch=$(mktemp -d)
	apt_dir=$scratch/apt
	(cd "$scratch" && download "$version" "$suite" "$arch")
	for p in "${packages[@]}"; do
		echo "$arch $p $(sha256_of "$scratch/$(deb_name "$p" "$version" "$arch")")"
	done
}

case ${1:-} in
	fetch)
		[ $# -eq 2 ] || usage
		fetch "$2"
		;;
	version)
		[ $# -eq 1 ] || usage
		echo "$pin_upstream"
		;;
	hashes)
		[ $# -eq 3 ] || [ $# -eq 4 ] || usage
		hashes "$2" "$3" "${4:-}"
		;;
	*) usage ;;
esac
