#!/usr/bin/env bash
# Runs kiv on a real file: compress, test, list, decompress, compare.
set -euo pipefail
build=${1:-build}
kiv="$(cd "$build" && pwd)/kiv"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

src=/usr/share/common-licenses/GPL-3
[ -r "$src" ] || src=README.md
cp "$src" "$work/sample"
cp "$src" "$work/original"
cd "$work"

set -x
"$kiv" -v sample
ls -l sample.kiv
"$kiv" -t sample.kiv
"$kiv" -lv sample.kiv
"$kiv" -d sample.kiv
cmp sample original
set +x
echo "demo: $(wc -c <original) bytes compressed, tested, listed, decompressed and compared: OK"
