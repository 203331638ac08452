#!/usr/bin/env bash
# Speed and memory of kiv on generated data: compression at presets 1 and 6,
# decompression and testing, with the peak resident memory of each run. The targets
# at the end fail the run (exit 1) when they are missed; timings vary with the machine,
# so the limits are generous floors, not precise figures.
set -euo pipefail
build=${1:-build}
kiv="$(cd "$build" && pwd)/kiv"
size_mib=${BENCH_MIB:-32}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Half text-like, half incompressible: neither best nor worst case for the coder.
python3 - "$work/data" "$size_mib" <<'PY'
import os, random, sys
path, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(42)
words = [b"alpha ", b"beta ", b"gamma ", b"delta\n", b"epsilon ", b"zeta ", b"eta "]
with open(path, "wb") as f:
    for i in range(mib):
        if i % 2:
            f.write(rng.randbytes(1 << 20))
        else:
            chunk = bytearray()
            while len(chunk) < (1 << 20):
                chunk += rng.choice(words)
            f.write(bytes(chunk[: 1 << 20]))
PY

fail=0
# Runs kiv with the given arguments; prints seconds, MB/s over the uncompressed size and
# peak RSS in MiB; sets LAST_SECONDS and LAST_RSS_MIB.
measure() {
	local label=$1
	shift
	local out
	out=$( { /usr/bin/time -f '%e %M' "$kiv" "$@" >/dev/null; } 2>&1 | tail -n 1)
	LAST_SECONDS=${out% *}
	LAST_RSS_MIB=$(( ${out#* } / 1024 ))
	local rate
	rate=$(python3 -c "s=$LAST_SECONDS; print(f'{$size_mib/s:.1f}' if s > 0 else 'inf')")
	printf '%-24s %7.2f s %9s MiB/s %6d MiB peak\n' "$label" "$LAST_SECONDS" "$rate" "$LAST_RSS_MIB"
}

target() { # description, condition
	if python3 -c "import sys; sys.exit(0 if ($2) else 1)"; then
		echo "ok:   $1"
	else
		echo "MISS: $1"
		fail=1
	fi
}

measure "compress -1" -1 -c "$work/data"
measure "compress -6" -6 -c "$work/data"
c6_rss=$LAST_RSS_MIB
"$kiv" -6 -k "$work/data"
measure "decompress" -dc "$work/data.kiv"
d_secs=$LAST_SECONDS
d_rss=$LAST_RSS_MIB
measure "test" -t "$work/data.kiv"

# The data path allocates nothing: the heap allocations of a run must not grow with the
# size of its input.
allocs() { valgrind "$kiv" "$@" 2>&1 >/dev/null | sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' | tr -d ,; }
if command -v valgrind >/dev/null; then
	head -c 1048576 "$work/data" >"$work/small"
	"$kiv" -1 -k "$work/small"
	"$kiv" -1 -c "$work/data" >"$work/big.kiv"
	c_small=$(allocs -1 -c "$work/small")
	c_big=$(allocs -1 -c "$work/data")
	d_small=$(allocs -dc "$work/small.kiv")
	d_big=$(allocs -dc "$work/big.kiv")
	printf 'heap allocations: compress %s / %s, decompress %s / %s (1 MiB / %d MiB input)\n' \
		"$c_small" "$c_big" "$d_small" "$d_big" "$size_mib"
fi

echo
if command -v valgrind >/dev/null; then
	target "allocations independent of input size" "$c_small == $c_big and $d_small == $d_big"
fi
target "decompression at least 40 MiB/s" "$d_secs == 0 or $size_mib / $d_secs >= 40"
# Preset 6: 8 MiB dictionary; the encoder needs about 94 MiB, the decoder about 9 MiB.
target "compression -6 peak memory under 120 MiB" "$c6_rss < 120"
target "decompression peak memory under 24 MiB" "$d_rss < 24"
exit $fail
