#!/bin/sh
# Threads: text-like data at preset 6, compressed and decompressed with -T1, 2, 4, 8 and
# the core count in one run, as speed-ups over -T1 with the block count of each file and
# the peak memory of each run.
#
#   bench/threads.sh BUILD_DIR      256 MiB of data (make bench builds what it needs)
#   BENCH_QUICK=1 bench/threads.sh  64 MiB
#   BENCH_THREADS_MIB=N ...         N MiB
#
# A file is cut into blocks of liblzma's default size for preset 6 (24 MiB), and blocks
# go to the threads in order, so n threads can never do better than the whole input over
# the most that one of them must code: that is the ideal speed-up of a row. Targets:
# compression at least 0.8 of the ideal; decompression of the multi-block file at least
# 0.95 as fast as the baseline (bench/baseline.cpp) decoding the same file with liblzma's
# threaded decoder and as many threads (its own decoder for -T1), with the speed-up over
# -T1 shown and at least 1.5 (less for two threads: half the ideal gain), so that a file
# decoded in one thread by mistake shows; a one-block file (made without threads)
# decompressed at least 0.85 as fast as without threads; and every thread count writing
# the same bytes. Exits 1 naming each row that missed.
#
# Why decompression is judged against the baseline and not the ideal: kiv hands a file
# to liblzma's threaded decoder, which decides how fast it goes. Since liblzma 5.8 one
# thread decodes 1.7 times as fast as with 5.4, while the threaded decoder tops out: with
# 15 threads 3.7 to 5.6 times -T1 where 0.6 of the ideal is 6.4, and the baseline's own
# threaded decoding no faster than kiv's. A target on the ideal then fails for a reason
# outside kiv; against the baseline it tells what kiv costs.
#
# The last row is a file of 512-byte blocks (an eighth of the data), far too small for a
# thread to pay off: decoded with the core count at least 0.9 as fast as with -T1 (kiv
# decodes it in one thread; handing each block to a thread made it several times slower).
#
# Then memory under a limit, from a pipe: 48 MiB of text in an LZMA2 stream and
# 48 MiB of machine code (kiv's own) in an x86 stream, both with -T2 -6, decoded with
# -T2 -M 60MiB, whose x86 blocks the threads' output waits for (the hold-back); target:
# the peak, less that of the same run on a file of one byte, at most the limit, as one
# thread writes it. The same with the x86 stream's index damaged, right behind its last
# block.
set -eu

build=${1:-build}
kiv="$(cd "$build" && pwd)/kiv"
if [ "${BENCH_QUICK:-0}" = 1 ]; then
	size_mib=64
else
	size_mib=256
fi
size_mib=${BENCH_THREADS_MIB:-$size_mib} # any other size, for trying the script out
cores=$(nproc)

# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_begin threads

# The text-like data of the other benchmarks (bench/benchtool.cpp): about the ratio and
# the speed of prose, never repeating on the scale of a dictionary.
tool=$build/bench/benchtool
base=$build/bench/baseline
for prog in "$tool" "$base"; do
	if [ ! -x "$prog" ]; then
		echo "threads.sh: $prog is missing; make bench builds it" >&2
		exit 2
	fi
done
"$tool" text $((size_mib << 20)) >"$work/data"

# Runs kiv with the given arguments, standard output to $out; sets secs (and raw_secs,
# not rounded) and peak_mib.
out=/dev/null
run() {
	: >"$work/time"
	"$tool" time "$work/time" "$kiv" "$@" >"$out"
	# wall cpu maxrss(KiB) rchar status instructions
	read -r raw_secs _ peak_kib _ <"$work/time"
	secs=$(printf '%.2f' "$raw_secs")
	peak_mib=$((peak_kib / 1024))
}

# Decompression of file $2 with n = $1 threads by kiv and by the baseline, five runs
# each, in turn: secs and peak_mib become kiv's best, base_secs the baseline's, and
# vs_base kiv's speed over the baseline's (from the times before rounding). Runs of a
# fifth of a second at 15 threads: the best of three spread by a tenth from run to run.
versus() {
	best=
	best_peak=0
	base_best=
	for turn in kiv base kiv base kiv base kiv base kiv base; do
		if [ "$turn" = kiv ]; then
			run "-T$1" -dc "$2"
			if [ -z "$best" ] || awk -v a="$raw_secs" -v b="$best" 'BEGIN { exit !(a < b) }'; then
				best=$raw_secs
			fi
			[ "$peak_mib" -gt "$best_peak" ] && best_peak=$peak_mib
			continue
		fi
		: >"$work/time"
		if [ "$1" = 1 ]; then
			"$tool" time "$work/time" "$base" -d <"$2" >/dev/null
		else
			"$tool" time "$work/time" "$base" -d "-T$1" <"$2" >/dev/null
		fi
		read -r raw_secs _ <"$work/time"
		if [ -z "$base_best" ] || awk -v a="$raw_secs" -v b="$base_best" 'BEGIN { exit !(a < b) }'; then
			base_best=$raw_secs
		fi
	done
	secs=$(printf '%.2f' "$best")
	base_secs=$(printf '%.2f' "$base_best")
	vs_base=$(ratio "$base_best" "$best")
	peak_mib=$best_peak
}

# The best of three runs, for the short decompressions.
run3() {
	best=
	best_peak=0
	for _ in 1 2 3; do
		run "$@"
		if [ -z "$best" ] || awk -v a="$secs" -v b="$best" 'BEGIN { exit !(a < b) }'; then
			best=$secs
		fi
		[ "$peak_mib" -gt "$best_peak" ] && best_peak=$peak_mib
	done
	secs=$best
	peak_mib=$best_peak
}

# The uncompressed sizes of the blocks of a .kiv file, one a line.
block_sizes() {
	"$kiv" --robot -lv "$1" | awk -F '\t' '$1 == "block" { print $8 }'
}

# The ideal speed-up of n threads for the blocks in file $2: blocks go in order to the
# thread that is free first.
ideal() {
	awk -v n="$1" '
		{ size[NR] = $1; total += $1 }
		END {
			for (t = 1; t <= n; t++) busy[t] = 0
			for (b = 1; b <= NR; b++) {
				first = 1
				for (t = 2; t <= n; t++) if (busy[t] < busy[first]) first = t
				busy[first] += size[b]
			}
			most = 0
			for (t = 1; t <= n; t++) if (busy[t] > most) most = busy[t]
			printf "%.2f", (most > 0 ? total / most : 1)
		}' "$2"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
below() { awk -v a="$1" -v f="$2" -v i="$3" 'BEGIN { exit !(a < f * i) }'; }

threads_list="1 2 4 8"
case " $threads_list " in
*" $cores "*) ;;
*) threads_list="$threads_list $cores" ;;
esac

echo "kiv -6 on $size_mib MiB of text-like data; $cores cores; load average" \
	"$(cut -d ' ' -f 1-3 /proc/loadavg)"

# -T1 is the coder without threads: one block. The multi-block file for the
# decompression rows is the one -T2 writes.
for n in $threads_list; do
	out="$work/T$n.kiv"
	run -6 "-T$n" -c "$work/data"
	echo "$n $secs $peak_mib" >>"$work/compression"
done
out=/dev/null
# Field 2 (seconds) or 3 (peak MiB) of the compression with n threads.
compression() { awk -v n="$1" -v f="$2" '$1 == n { print $f }' "$work/compression"; }
block_sizes "$work/T2.kiv" >"$work/blocks"
blocks=$(wc -l <"$work/blocks")

run3 -T1 -dc "$work/T1.kiv"
one_base=$secs
run3 -T1 -dc "$work/T2.kiv"
multi_base=$secs

printf '\n%7s %6s | %8s %8s %6s %6s | %8s %8s %6s %6s %6s %6s | %9s | %5s\n' \
	threads blocks "comp s" speed-up ideal "MiB" "dec s" speed-up ideal "base s" "/base" \
	"MiB" "1-block" load
fail=0
misses=
for n in $threads_list; do
	c_secs=$(compression "$n" 2)
	c_peak=$(compression "$n" 3)
	c_up=$(ratio "$(compression 1 2)" "$c_secs")
	if [ "$n" = 1 ]; then
		b=1
		id=1.00
	else
		b=$blocks
		id=$(ideal "$n" "$work/blocks")
	fi

	versus "$n" "$work/T2.kiv"
	d_secs=$secs
	d_peak=$peak_mib
	d_up=$(ratio "$multi_base" "$d_secs")
	d_id=$(ideal "$n" "$work/blocks")
	d_base=$vs_base
	run3 "-T$n" -dc "$work/T1.kiv"
	one_up=$(ratio "$one_base" "$secs")

	printf '%7s %6s | %8s %8s %6s %6s | %8s %8s %6s %6s %6s %6s | %9s | %5s\n' \
		"$n" "$b" "$c_secs" "$c_up" "$id" "$c_peak" "$d_secs" "$d_up" "$d_id" "$base_secs" \
		"$d_base" "$d_peak" "$one_up" "$(cut -d ' ' -f 1 /proc/loadavg)"

	if below "$c_up" 0.8 "$id"; then
		misses="$misses
-T$n compression speed-up $c_up < 0.8 x $id"
	fi
	if below "$d_base" 0.95 1; then
		misses="$misses
-T$n decompression $d_base of the baseline's speed < 0.95"
	fi
	# Decoded in one thread, the speed-up would be about 1.
	floor=$(awk -v i="$d_id" 'BEGIN { f = 1 + (i - 1) / 2; printf "%.2f", (f < 1.5 ? f : 1.5) }')
	if [ "$n" != 1 ] && below "$d_up" "$floor" 1; then
		misses="$misses
-T$n decompression speed-up $d_up < $floor: decoded in one thread?"
	fi
	if below "$one_up" 0.85 1; then
		misses="$misses
-T$n one-block decompression speed-up $one_up < 0.85"
	fi
	if [ "$n" != 1 ] && ! cmp -s "$work/T$n.kiv" "$work/T2.kiv"; then
		misses="$misses
-T$n wrote other bytes than -T2"
	fi
done

small_mib=$((size_mib / 8 > 0 ? size_mib / 8 : 1))
head -c $((small_mib << 20)) "$work/data" >"$work/small"
out="$work/small.kiv"
run -0 --block-size=512 -c "$work/small"
out=/dev/null
run3 -T1 -dc "$work/small.kiv"
small_base=$secs
run3 "-T$cores" -dc "$work/small.kiv"
small_up=$(ratio "$small_base" "$secs")
printf '%7s %6s | %8s %8s %6s %6s | %8s %8s %6s %6s %6s %6s | %9s | %5s\n' \
	"$cores" "$(block_sizes "$work/small.kiv" | wc -l)" - - - - "$secs" "$small_up" 1.00 - - \
	"$peak_mib" - "$(cut -d ' ' -f 1 /proc/loadavg)"
if below "$small_up" 0.9 1; then
	misses="$misses
-T$cores small-blocks decompression speed-up $small_up < 0.9"
fi

# Memory under a limit, the hold-back's included.
"$tool" text $((48 << 20)) >"$work/held-text"
: >"$work/held-code"
while [ "$(wc -c <"$work/held-code")" -lt $((48 << 20)) ]; do
	cat "$kiv" >>"$work/held-code"
done
truncate -s $((48 << 20)) "$work/held-code"
out="$work/held.kiv"
run -6 -T2 -c "$work/held-text"
out="$work/held-code.kiv"
run -6 -T2 --x86 --lzma2=preset=6 -c "$work/held-code"
cat "$work/held-code.kiv" >>"$work/held.kiv"
cat "$work/held-text" "$work/held-code" >"$work/held"
# The x86 stream's index ends 12 bytes before the end, with its CRC32.
cp "$work/held.kiv" "$work/held-damaged.kiv"
size=$(wc -c <"$work/held.kiv")
byte=$(od -An -tu1 -j $((size - 13)) -N1 "$work/held.kiv" | tr -d ' ')
# shellcheck disable=SC2059 # the byte's octal escape is the format
printf "\\$(printf '%03o' $((byte ^ 1)))" |
	dd of="$work/held-damaged.kiv" bs=1 seek=$((size - 13)) conv=notrunc 2>/dev/null
printf 'x' >"$work/one"
out="$work/one.kiv"
run -c "$work/one"
out=/dev/null
run -T2 -M 60MiB -dc <"$work/one.kiv"
start_kib=$peak_kib
printf '\n%-48s %9s %9s %9s\n' "-T2 -M 60MiB -dc from a pipe" "peak MiB" "less start" target
for held in held held-damaged; do
	out="$work/$held.out"
	run -T2 -M 60MiB -dc <"$work/$held.kiv" || true
	work_mib=$(awk -v p="$peak_kib" -v s="$start_kib" 'BEGIN { printf "%.1f", (p - s) / 1024 }')
	printf '%-48s %9s %9s %9s\n' "$held.kiv (LZMA2, then x86 + LZMA2)" "$peak_mib" "$work_mib" "<=60"
	if awk -v w="$work_mib" 'BEGIN { exit !(w > 60) }'; then
		misses="$misses
-T2 -M 60MiB $held.kiv: peak less start $work_mib MiB > 60"
	fi
	if ! cmp -s "$work/$held.out" "$work/held"; then
		misses="$misses
-T2 -M 60MiB $held.kiv: other bytes than the data"
	fi
done
out=/dev/null

echo
echo "speed-ups over -T1 in wall time; the multi-block file (-T2's) for dec, -T1's one-block" \
	"file for 1-block; base s: the baseline decoding the multi-block file with liblzma's" \
	"threaded decoder and as many threads; /base: kiv's speed over the baseline's; MiB: peak" \
	"resident memory; load: the load average after the row; last row: $small_mib MiB in" \
	"blocks of 512 bytes"
echo "load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg)"
if [ -n "$misses" ]; then
	printf '%s\n' "$misses" | sed -n 's/^-T/MISS: -T/p'
	fail=1
else
	echo "ok: every row met its targets; every thread count wrote the same bytes"
fi
exit "$fail"
