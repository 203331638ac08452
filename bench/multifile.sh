#!/bin/sh
# Files side by side: kiv -T0 against kiv -T1 on many files in one process, compressing
# at -6 with -k, in wall time (median of three runs of each, alternated), with the peak
# memory of each. Targets on this machine's core count: small files (1 to 16 KiB) at
# least 0.4 x the cores faster (6 x on 15 cores), files of 1 MiB at least 8/15 x the
# cores (8 x on 15); every output the same bytes as -T0 writes for the file alone. The
# decompression of the large files is shown beside, without a target. Exits 1 naming each
# row that missed.
#
#   bench/multifile.sh BUILD_DIR    2,000 small files and 200 of 1 MiB
#   BENCH_QUICK=1 ...               500 and 50
set -eu

build=${1:-build}
kiv="$(cd "$build" && pwd)/kiv"
tool="$(cd "$build" && pwd)/bench/benchtool"
if [ ! -x "$tool" ]; then
	echo "multifile.sh: $tool is missing; make bench builds it" >&2
	exit 2
fi
if [ "${BENCH_QUICK:-0}" = 1 ]; then
	small_count=500
	large_count=50
else
	small_count=2000
	large_count=200
fi
cores=$(nproc)

# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_begin multifile

mkdir "$work/small" "$work/large"
"$tool" files "$work/small" "$small_count" 1024 16384
"$tool" files "$work/large" "$large_count" 1048576 1048576

# Runs kiv with the arguments in directory $1 (the rest); appends "wall peak_kib" to $2.
run() {
	dir=$1
	result=$2
	shift 2
	: >"$work/time"
	(cd "$dir" && "$tool" time "$work/time" "$kiv" "$@")
	read -r secs _ peak_kib _ status _ <"$work/time"
	[ "$status" = 0 ] || bad="$bad kiv $* exited $status;"
	echo "$secs $peak_kib" >>"$result"
}
median() { sort -n "$1" | awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

echo "kiv -T0 against -T1 on many files, one process each; $cores cores; load average" \
	"$(cut -d ' ' -f 1-3 /proc/loadavg)"
printf '\n%-32s %8s %8s %8s %8s %8s %8s  %s\n' row "T1 s" "T0 s" speed-up target \
	"T1 MiB" "T0 MiB" verdict
misses=
bad=

# row NAME DIR TARGET OUTPUTS ARGS...: -T1 and -T0 alternated three times on the files of
# DIR, whose outputs (the pattern OUTPUTS there) are removed before each run. TARGET is
# the least speed-up, or - for none.
row() {
	name=$1
	dir=$2
	target=$3
	outputs=$4
	shift 4
	: >"$work/t1"
	: >"$work/t0"
	for _ in 1 2 3; do
		for t in 1 0; do
			# shellcheck disable=SC2086 # the pattern, expanded here
			rm -f "$dir"/$outputs
			# shellcheck disable=SC2046 # the file names, which have no blanks
			run "$dir" "$work/t$t" "-T$t" "$@" $(cd "$dir" && ls)
		done
	done
	t1=$(awk '{ print $1 }' "$work/t1" >"$work/s1" && median "$work/s1")
	t0=$(awk '{ print $1 }' "$work/t0" >"$work/s0" && median "$work/s0")
	p1=$(awk '{ print $2 }' "$work/t1" >"$work/p1" && median "$work/p1")
	p0=$(awk '{ print $2 }' "$work/t0" >"$work/p0" && median "$work/p0")
	up=$(ratio "$t1" "$t0")
	verdict=ok
	if [ "$target" != - ] && awk -v u="$up" -v t="$target" 'BEGIN { exit !(u < t) }'; then
		verdict=MISS
		misses="$misses
MISS: $name: speed-up $up, target at least $target"
	fi
	printf '%-32s %8.2f %8.2f %8s %8s %8s %8s  %s\n' "$name" "$t1" "$t0" "$up" "$target" \
		"$(mib "$p1")" "$(mib "$p0")" "$verdict"
}

small_target=$(awk -v c="$cores" 'BEGIN { printf "%.2f", 0.4 * c }')
large_target=$(awk -v c="$cores" 'BEGIN { printf "%.2f", 8 / 15 * c }')
row "$small_count files of 1-16 KiB, -6 -k" "$work/small" "$small_target" '*.kiv' -6 -k
row "$large_count files of 1 MiB, -6 -k" "$work/large" "$large_target" '*.kiv' -6 -k

# Each file as kiv -T0 writes it alone: the outputs of the last -T0 run.
for f in "$work"/small/f00000 "$work"/small/f00007 "$work"/large/f00003; do
	if ! "$kiv" -T0 -6 -c "$f" | cmp -s - "$f.kiv"; then
		misses="$misses
MISS: ${f#"$work"/}: -T0 with the others wrote other bytes than -T0 alone"
	fi
done

# Decompression, reported only: the .kiv files alone.
mkdir "$work/dec"
mv "$work"/large/*.kiv "$work/dec"
row "$large_count files of 1 MiB, -dk" "$work/dec" - 'f?????' -dk
if ! cmp -s "$work/dec/f00003" "$work/large/f00003"; then
	misses="$misses
MISS: decompression: f00003 is not what was compressed"
fi

echo
echo "wall time, median of three; MiB: peak resident memory (median); load average at the end:" \
	"$(cut -d ' ' -f 1-3 /proc/loadavg)"
if [ -n "$bad" ]; then
	misses="$misses
MISS:$bad"
fi
if [ -n "$misses" ]; then
	printf '%s\n' "$misses" | sed -n '/^MISS/p'
	exit 1
fi
echo "ok: every row met its target"
