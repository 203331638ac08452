#!/bin/sh
# Turns what the fuzzers learnt into the kept corpus (`make fuzz-keep`): for every target
# of fuzz/targets that has run (or only FUZZ_TARGET), the corpus that fuzz/run.sh left
# minimised in BUILD/fuzz-work/NAME/corpus becomes fuzz/corpus/NAME/: its smallest
# FUZZ_KEEP_FILES files (default 200), none above FUZZ_KEEP_BYTES bytes (default 16384),
# with their CRC32s put right for a target that has them put right (as the program read
# them), each named by its checksum. `make check` replays the kept corpora and
# `make fuzz` starts from them.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=fuzz/common.sh
. "$here/common.sh"
fuzz_usage keep.sh $#
[ -d "$1/fuzz-work" ] || {
	echo "fuzz: $1: no fuzz-work directory: run make fuzz first" >&2
	exit 2
}

build=$(cd "$1" && pwd)
work=$build/fuzz-work
files=${FUZZ_KEEP_FILES:-200}
bytes=${FUZZ_KEEP_BYTES:-16384}
only=${FUZZ_TARGET:-}

fuzz_positive "FUZZ_KEEP_FILES and FUZZ_KEEP_BYTES" "$files" "$bytes"

while read -r name _ _ fix _; do
	case $name in
	'' | '#'*) continue ;;
	esac
	[ -z "$only" ] || [ "$name" = "$only" ] || continue
	src=$work/$name/corpus
	[ -d "$src" ] || continue

	new=$here/corpus/$name.new
	rm -rf "$new"
	mkdir -p "$new"
	for f in "$src"/*; do
		[ -f "$f" ] || continue
		size=$(wc -c <"$f")
		[ "$size" -le "$bytes" ] && printf '%s %s\n' "$size" "$f"
	done | sort -n | head -n "$files" | while read -r size f; do
		cp "$f" "$new/file"
		[ "$fix" = crc ] && "$build/kiv_fuzz_fix_crcs" "$new/file"
		mv "$new/file" "$new/$(cksum <"$new/file" | cut -d' ' -f1)"
	done
	rm -rf "$here/corpus/$name"
	mv "$new" "$here/corpus/$name"
	echo "fuzz: $name: $(find "$here/corpus/$name" -type f | wc -l) files kept"
done <"$here/targets"
