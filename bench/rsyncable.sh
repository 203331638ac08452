#!/bin/sh
# --rsyncable: text-like data at preset 6 compressed with -T N, with and without
# --rsyncable, alternated run by run; the boundary finder alone; and, when rsync is
# installed, what rsync sends for an edited file.
#
#   bench/rsyncable.sh BUILD_DIR      192 MiB of data (make bench builds what it needs)
#   BENCH_QUICK=1 bench/rsyncable.sh  96 MiB, fewer pairs
#
# The data is a whole number of the blocks -T writes by default at preset 6 (24 MiB), so
# that the threads without --rsyncable are as evenly loaded as they can be. Targets:
# - size: the --rsyncable file at most 3 % larger than the -T one;
# - speed: -T N --rsyncable at least 0.95 as fast as -T N (median wall-time ratio of the
#   pairs at most 1 / 0.95), for N = 4 and the core count;
# - the finder alone at least 10 times as fast as the threads compress with
#   --rsyncable: it runs in the thread that feeds them;
# - every thread count, and no -T, writes the same bytes, which decode to the input;
# - rsync (local, --no-whole-file) sends for the --rsyncable file, after an insertion and
#   a deletion of a few bytes at two places, at most a quarter of the file, and less than
#   for the file without --rsyncable; the row is skipped without rsync.
# Exits 1 naming each row that missed.
set -eu

build=$(cd "${1:-build}" && pwd)
kiv=$build/kiv
tool=$build/bench/benchtool
hash=$build/bench/rsyncable_hash
for prog in "$kiv" "$tool" "$hash"; do
	if [ ! -x "$prog" ]; then
		echo "rsyncable.sh: $prog is missing (make bench builds it)" >&2
		exit 2
	fi
done
if [ "${BENCH_QUICK:-0}" = 1 ]; then
	size_mib=96
	pairs=3
else
	size_mib=192
	pairs=5
fi
cores=$(nproc)
average=$((8 << 20)) # of preset 6: its dictionary

# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_begin rsyncable

"$tool" text $((size_mib << 20)) >"$work/data"

misses=
miss() { # row, what
	misses="$misses
MISS: $1: $2"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
above() { awk -v a="$1" -v l="$2" 'BEGIN { exit !(a > l) }'; }
load() { cut -d ' ' -f 1 /proc/loadavg; }

# run OUT TIMES ARG...: kiv -6 -c with the arguments on the data into OUT; appends its
# wall time to TIMES.
run() {
	out=$1
	times=$2
	shift 2
	"$tool" time "$work/time" "$kiv" -6 -c "$@" "$work/data" >"$out"
	awk 'END { print $1 }' "$work/time" >>"$times"
}
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "kiv -6 --rsyncable on $size_mib MiB of text-like data; $cores cores; load average" \
	"$(cut -d ' ' -f 1-3 /proc/loadavg)"
printf '\n%-32s %5s %9s %9s %7s %5s %s\n' row pairs without with ratio load target

# --- Speed: pairs alternated, who goes first too; the wall times' medians and their ratio.
threads_list=4
[ "$cores" != 4 ] && threads_list="4 $cores"
fastest=
for n in $threads_list; do
	: >"$work/plain.times"
	: >"$work/rsync.times"
	i=0
	while [ "$i" -lt "$pairs" ]; do
		if [ $((i % 2)) = 0 ]; then
			run "$work/plain.kiv" "$work/plain.times" "-T$n"
			run "$work/T$n.kiv" "$work/rsync.times" "-T$n" --rsyncable
		else
			run "$work/T$n.kiv" "$work/rsync.times" "-T$n" --rsyncable
			run "$work/plain.kiv" "$work/plain.times" "-T$n"
		fi
		i=$((i + 1))
	done
	plain=$(median "$work/plain.times")
	rsync=$(median "$work/rsync.times")
	r=$(ratio "$rsync" "$plain")
	limit=$(awk 'BEGIN { printf "%.3f", 1 / 0.95 }')
	verdict=ok
	if above "$r" "$limit"; then
		verdict=MISS
		miss "-T$n speed" "time ratio $r, target at most $limit (load $(load))"
	fi
	printf '%-32s %5s %9.2f %9.2f %7s %5s %-7s %s\n' "-T$n elapsed s (median)" "$pairs" \
		"$plain" "$rsync" "$r" "$(load)" "<=$limit" "$verdict"
	best=$(sort -n "$work/rsync.times" | head -n 1)
	if [ -z "$fastest" ] || above "$fastest" "$best"; then
		fastest=$best
	fi
done

# --- Size, against the -T file of the default block size (the last plain run's).
plain_size=$(wc -c <"$work/plain.kiv")
rsync_size=$(wc -c <"$work/T$n.kiv")
r=$(ratio "$rsync_size" "$plain_size")
verdict=ok
if above "$r" 1.03; then
	verdict=MISS
	miss "size" "ratio $r, target at most 1.03"
fi
printf '%-32s %5s %9s %9s %7s %5s %-7s %s\n' "size, bytes" - "$plain_size" "$rsync_size" "$r" \
	"$(load)" "<=1.030" "$verdict"

# --- The same bytes for every thread count and without -T, decoding to the input.
run "$work/T1.kiv" "$work/T1.times" --rsyncable
for n in $threads_list; do
	if ! cmp -s "$work/T1.kiv" "$work/T$n.kiv"; then
		miss "bytes" "-T$n --rsyncable wrote other bytes than --rsyncable without -T"
	fi
done
if ! "$kiv" -dc "$work/T1.kiv" | cmp -s - "$work/data"; then
	miss "bytes" "the --rsyncable file does not decode to the input"
fi
blocks=$("$kiv" --robot -lv "$work/T1.kiv" | awk -F '\t' '$1 == "block"' | wc -l)

# --- The finder alone, against what the threads took through it at best.
# shellcheck disable=SC2046 # its two numbers
set -- $("$hash" "$work/data" "$average")
finder_mbs=$1
threads_mbs=$(awk -v s=$((size_mib << 20)) -v t="$fastest" 'BEGIN { printf "%.1f", s / t / 1e6 }')
r=$(ratio "$finder_mbs" "$threads_mbs")
verdict=ok
if ! above "$r" 10; then
	verdict=MISS
	miss "finder" "$finder_mbs MB/s, only $r times the threads' $threads_mbs MB/s"
fi
finder_line="finder alone: $finder_mbs MB/s, $(printf '%.0f' "$r") times the $threads_mbs MB/s of the fastest --rsyncable run (target >=10) $verdict"
if [ "$2" != "$blocks" ]; then
	miss "finder" "it cut $2 blocks, kiv $blocks"
fi

# --- rsync: the edited input (100 bytes inserted at a sixth, 50 deleted at two thirds),
# compressed the same way, sent onto a copy of the old file.
if command -v rsync >/dev/null; then
	total=$((size_mib << 20))
	{
		head -c $((total / 6)) "$work/data"
		"$tool" text 100
		tail -c +$((total / 6 + 1)) "$work/data" | head -c $((total * 2 / 3 - total / 6))
		tail -c +$((total * 2 / 3 + 51)) "$work/data"
	} >"$work/edited"
	sent() { # compressed old file, compressed new file: the literal bytes rsync sends
		mkdir -p "$work/dest"
		cp "$1" "$work/dest/f.kiv"
		cp "$2" "$work/f.kiv"
		rsync --no-whole-file --ignore-times --stats "$work/f.kiv" "$work/dest/f.kiv" |
			awk '/^Literal data:/ { gsub(",", "", $3); print $3 }'
	}
	"$kiv" -6 "-T$cores" -c "$work/edited" >"$work/edited.kiv"
	"$kiv" -6 "-T$cores" --rsyncable -c "$work/edited" >"$work/edited.rs.kiv"
	plain_sent=$(sent "$work/plain.kiv" "$work/edited.kiv")
	rsync_sent=$(sent "$work/T1.kiv" "$work/edited.rs.kiv")
	plain_share=$(ratio "$plain_sent" "$(wc -c <"$work/edited.kiv")")
	rsync_share=$(ratio "$rsync_sent" "$(wc -c <"$work/edited.rs.kiv")")
	verdict=ok
	if above "$rsync_share" 0.25 || ! above "$plain_share" "$rsync_share"; then
		verdict=MISS
		miss "rsync" "sent $rsync_share of the --rsyncable file, $plain_share of the other"
	fi
	printf '%-32s %5s %9s %9s %7s %5s %-7s %s\n' "rsync sends, share of the file" - \
		"$plain_share" "$rsync_share" - "$(load)" "<=0.250" "$verdict"
else
	echo "rsync sends: not measured (rsync is not installed)"
fi

echo
echo "$finder_line"
echo "the --rsyncable file: $blocks blocks, the -T one: $("$kiv" --robot -lv "$work/plain.kiv" |
	awk -F '\t' '$1 == "block"' | wc -l); times are elapsed seconds; load: the load average after the row"
if [ -n "$misses" ]; then
	printf '%s\n' "$misses" | sed '/^$/d'
	exit 1
fi
echo "ok: every row met its target; every thread count wrote the same bytes"
