#!/bin/sh
# make bench: kiv against the baseline program (bench/baseline.cpp: the same liblzma
# coding with nothing around it), alternated run by run on the same input. Each row shows
# the median, least and greatest ratio of kiv's time to the baseline's over its pairs of
# runs and the peak memory of both; every output is compared with what it must be. A row
# that misses its target is named at the end and the run exits 1; one whose pairs spread
# too wide to tell is "unresolved", named too, but no miss. Single-threaded rows are
# judged on CPU time (user + system), which a busy machine changes little, with the ratio
# of wall time beside it; rows with threads on wall time, with the load beside. Memory is
# judged on what the work takes: each program's peak less its start-up peak.
# Where kiv links the pinned liblzma, two rows take as their baseline the same program
# built with the system's liblzma: kiv must decompress at least 1.3 times as fast, and
# compress no slower, to the same bytes.
#
# Usage: bench/run.sh BUILD_DIR. BENCH_QUICK=1 for a smaller run (about two minutes).

# shellcheck disable=SC2317 # the rows' functions are called through measure and check_output
set -eu

build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
kiv=$build/kiv
base=$build/bench/baseline
# The baseline with the system's liblzma, when kiv links the pinned one (bench/CMakeLists.txt).
sysbase=$build/bench/baseline_system
[ -x "$sysbase" ] || sysbase=
tool=$build/bench/benchtool
quick=${BENCH_QUICK:-0}
[ "$quick" = 0 ] && quick=

for prog in "$kiv" "$base" "$tool"; do
	if [ ! -x "$prog" ]; then
		echo "bench: $prog is missing (make bench builds it)" >&2
		exit 1
	fi
done

# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
bench_begin bench

mib=1048576
if [ -n "$quick" ]; then
	text_size=$((2 * mib)) # compression rows
	dec_copies=16          # decompression: the -6 stream of the text, this many times
	sparse_size=$((128 * mib))
	small_count=500
	tree_dirs=5 # the tree walk: this many directories of 2 x 500 small files
	row_budget=6 # seconds per row, spent on more pairs when runs are short
	min_pairs=5
	max_pairs=9
else
	# Short runs and many pairs: the two runs of a pair see more nearly the same machine.
	text_size=$((4 * mib))
	dec_copies=16
	sparse_size=$((1024 * mib))
	small_count=2000
	tree_dirs=20
	row_budget=90
	min_pairs=7
	max_pairs=21
fi
list_streams=64       # the --list file: this many streams of 16 MiB,
list_block=262144     # in blocks of 256 KiB: 1 GiB, 4096 blocks
list_stream_size=$((16 * mib))

# Targets on the median ratio of kiv's time to the baseline's: speed at least 0.97 of
# the baseline's is a time ratio of at most 1 / 0.97.
limit_compress=$(awk 'BEGIN { printf "%.3f", 1 / 0.97 }')
limit_dec_null=$limit_compress
limit_dec_out=$limit_compress
# Data that decodes about as fast as any: what kiv does for each 8 KiB weighs the most
# there, and it must be no more than 1 % of the time. Its baseline gives liblzma room for
# 8192 bytes of output in each call, as kiv's coder does: liblzma itself takes 3 to 5 %
# more time in calls that small on such data than in calls of 256 KiB, a cost of the
# coder's 8 KiB pieces (what it writes before damage in a BCJ block depends on them), not
# of what kiv does with the pieces.
limit_dec_repeat=$(awk 'BEGIN { printf "%.3f", 1 / 0.99 }')
limit_sparse=$(awk 'BEGIN { printf "%.3f", 1 / 0.95 }')
limit_threads=$limit_sparse
limit_small=1.100
limit_walk=1.050
limit_salvage=$limit_sparse
limit_startup=1.100
# kiv -dc does at its start what baseline -d does not (the handlers of eight signals, the
# message and progress layers, the memory limits, the critical sections around opening
# and closing: some 34 system calls, 12 page faults and 40,000 instructions more, about
# 0.06 ms), which was a tenth of the baseline's start while both loaded liblzma as a
# shared library; linked in, that went from both, and the same 0.06 ms is 1.07 to 1.11
# of the baseline's. kiv -dc still starts in about 0.55 of zstd -dc's time.
limit_startup_dc=1.150
# The pinned liblzma against the system's: decompression at least 1.3 times as fast,
# compression no slower.
limit_pinned_dec=$(awk 'BEGIN { printf "%.3f", 1 / 1.3 }')
limit_pinned_compress=$limit_compress
list_read_share=0.001
# Memory: the work's peak (the peak less the program's start-up peak, which the start-up
# rows measure) at most limit_memory times the baseline's, plus memory_slack_kib for the
# few pages either may touch more from run to run, plus in the rows with threads
# row_block_kib: the output of one block, which the threads' scheduling may hold more or
# less of.
limit_memory=1.05
memory_slack_kib=256
row_block_kib=0
kiv_start_kib=0
base_start_kib=0
# Start-up: each run of a start-up row starts the program this many times.
if [ -n "$quick" ]; then
	starts=100
else
	starts=300
fi

misses=
miss() { # row, what
	misses="$misses
MISS: $1: $2"
}
unresolved=
unresolve() { # row, what
	unresolved="$unresolved
UNRESOLVED: $1: $2"
}

kib_to_mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "kiv against the baseline: $(uname -m), $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
[ -n "$quick" ] && echo "(quick run)"
"$tool" counters
echo "memory: each peak less its program's start-up peak (the start-up rows'); kiv's within 5 % of the baseline's, plus 256 KiB, plus one block's output in the rows with threads"
liblzma_of() { "$1" --version | sed -n 's/^liblzma //p'; }
if [ -n "$sysbase" ]; then
	echo "liblzma: kiv and the baseline $(liblzma_of "$base"), the system's $(liblzma_of "$sysbase")"
else
	echo "liblzma: kiv and the baseline $(liblzma_of "$base") (no rows against the system's liblzma)"
fi
echo
printf '%-34s %5s  %-25s %6s %6s  %-19s  %s\n' "" "" "kiv / baseline, judged" wall instr \
	"median s, judged" "peak MiB"
printf '%-34s %5s  %4s %6s %6s %6s %6s %6s  %9s %9s  %6s %6s %5s %s\n' row pairs on median \
	min max ratio ratio kiv baseline kiv base load target

# measure ROW LIMIT [CHECK TARGET]: alternates run_kiv and run_base (functions that the
# row defines; each runs its program once through benchtool time, which appends "wall cpu
# maxrss rchar status instructions" to the file it is given, and checks the output) and
# prints the row. LIMIT is the largest median time ratio that meets the target, - for
# none. CHECK is a further target of the row, a function that fails with check_why set
# when it is missed; TARGET is its text in the table. The time judged is judged_on's:
# cpu (user + system, as wait4 tells it) or wall. While the 95 % interval of the median
# ratio (by the order statistics of the pairs) lies on both sides of LIMIT, the pairs
# spread wider than the target's margin can tell: more pairs are taken, up to three times
# max_pairs; a median above LIMIT whose interval still reaches below it then is
# "unresolved", not a miss. A target missed on a quiet machine, whose pairs agree, fails.
judged_on=cpu
measure() {
	row=$1
	limit=$2
	check=${3:-}
	check_target=${4:-}
	kt=$work/kiv.times
	bt=$work/base.times
	: >"$kt"
	: >"$bt"
	row_bad=

	run_kiv "$kt"
	run_base "$bt"
	first=$(paste -d' ' "$kt" "$bt" | awk '{ print $1 + $7 }')
	# A short first pair is a warm-up: it only tells how many pairs fit the budget.
	pairs=$(awk -v t="$first" -v budget="$row_budget" -v lo="$min_pairs" -v hi="$max_pairs" \
		'BEGIN { n = t > 0 ? int(budget / t) : hi; if (n < lo) n = lo; if (n > hi) n = hi
			 if (n % 2 == 0) n++; print n }')
	done=1
	if awk -v t="$first" 'BEGIN { exit !(t < 2) }'; then
		: >"$kt"
		: >"$bt"
		done=0
	fi
	run_pairs "$pairs"
	resolved=yes
	row_stats
	# shellcheck disable=SC2086 # the numbers, one per field
	set -- $stats
	if [ "$limit" != - ]; then
		while awk -v lo="${10}" -v hi="${11}" -v l="$limit" 'BEGIN { exit !(lo <= l && hi > l) }'; do
			if [ "$done" -ge $((max_pairs * 3)) ]; then
				resolved=no
				break
			fi
			more=$((done + 4))
			[ "$more" -gt $((max_pairs * 3)) ] && more=$((max_pairs * 3))
			run_pairs "$more"
			row_stats
			# shellcheck disable=SC2086 # the numbers, one per field
			set -- $stats
		done
	fi
	pairs=$done

	if awk '$5 != 0 { bad = 1 } END { exit !bad }' "$kt" "$bt"; then
		row_bad="a run exited with a nonzero status"
	fi

	ratio=$1
	kpeak=$8
	bpeak=$9
	load=$(cut -d' ' -f1 /proc/loadavg)
	verdict=ok
	target="<=$limit"
	if [ "$limit" = - ]; then
		target=$check_target
	elif awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(r > l) }'; then
		if [ "$resolved" = yes ]; then
			# A miss fails however busy the machine is; the load says how far to
			# trust it.
			miss "$row" "$judged_on time ratio $ratio, target at most $limit (load $load)"
			verdict=MISS
		else
			unresolve "$row" "$judged_on time ratio $ratio, target at most $limit, but $pairs pairs from $2 to $3 cannot tell (load $load)"
			verdict=unresolved
		fi
	fi
	if [ -n "$check" ] && ! "$check"; then
		miss "$row" "$check_why"
		verdict=MISS
	fi
	if [ "$judge_memory" = yes ] && ! awk -v k="$kpeak" -v ks="$kiv_start_kib" -v b="$bpeak" \
		-v bs="$base_start_kib" -v l="$limit_memory" -v slack="$memory_slack_kib" \
		-v block="$row_block_kib" 'BEGIN { kw = k - ks; bw = b - bs; if (bw < 0) bw = 0
			exit !(kw <= bw * l + slack + block) }'; then
		miss "$row" "peak memory $(kib_to_mib "$kpeak") MiB, baseline $(kib_to_mib "$bpeak") MiB; above their start-up $(kib_to_mib $((kpeak - kiv_start_kib))) and $(kib_to_mib $((bpeak - base_start_kib))) MiB"
		verdict=MISS
	fi
	if [ -n "$row_bad" ]; then
		miss "$row" "$row_bad"
		verdict=FAIL
	fi
	printf '%-34s %5s  %4s %6s %6s %6s %6s %6s  %9s %9s  %6s %6s %5s %-7s %s\n' "$row" \
		"$pairs" "$judged_on" "$1" "$2" "$3" "$4" "$7" "$5" "$6" "$(kib_to_mib "$kpeak")" \
		"$(kib_to_mib "$bpeak")" "$load" "$target" "$verdict"
}
# Whether measure judges the row's memory: not in the start-up rows, which are the
# start-up peaks that the others' are judged above.
judge_memory=yes

# run_pairs N: pairs of runs until N are done, who goes first alternating.
run_pairs() {
	while [ "$done" -lt "$1" ]; do
		if [ $((done % 2)) = 0 ]; then
			run_kiv "$kt"
			run_base "$bt"
		else
			run_base "$bt"
			run_kiv "$kt"
		fi
		done=$((done + 1))
	done
}

# row_stats: stats becomes the judged time's ratio median, min and
# max; the median wall time ratio; median judged seconds of kiv and the baseline; the
# ratio of their median instruction counts (- where they are not counted); peak KiB of
# both: the most of any run, or with threads (the rows judged on wall time), whose peak
# changes by the buffers of a block or two with the timing of the threads, the median;
# then the 95 % interval of the median ratio.
row_stats() {
	stats=$(paste -d' ' "$kt" "$bt" | awk -v j="$([ "$judged_on" = cpu ] && echo 2 || echo 1)" '
		function sort(a, n,   i, j, v) {
			for (i = 2; i <= n; i++) {
				v = a[i]
				for (j = i - 1; j > 0 && a[j] > v; j--)
					a[j + 1] = a[j]
				a[j + 1] = v
			}
		}
		function median(a, n) {
			return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
		}
		{
			n++
			r[n] = $(j + 6) > 0 ? $j / $(j + 6) : 1
			w[n] = $7 > 0 ? $1 / $7 : 1
			k[n] = $j
			b[n] = $(j + 6)
			ki[n] = $6
			bi[n] = $12
			kp[n] = $3
			bp[n] = $9
			if ($3 > kpeak) kpeak = $3
			if ($9 > bpeak) bpeak = $9
		}
		END {
			sort(r, n); sort(w, n); sort(k, n); sort(b, n); sort(ki, n); sort(bi, n)
			sort(kp, n); sort(bp, n)
			if (j == 1) {
				kpeak = median(kp, n)
				bpeak = median(bp, n)
			}
			instr = median(bi, n) > 0 && ki[1] > 0 ? \
				sprintf("%.3f", median(ki, n) / median(bi, n)) : "-"
			lo = int((n + 1) / 2 - 0.98 * sqrt(n))
			if (lo < 1) lo = 1
			printf "%.3f %.3f %.3f %.3f %.3f %.3f %s %d %d %.3f %.3f\n", median(r, n),
				r[1], r[n], median(w, n), median(k, n), median(b, n), instr, kpeak,
				bpeak, r[lo], r[n + 1 - lo]
		}')
}

# check_output COMMAND...: the command (a comparison) must succeed; otherwise the row
# fails.
check_output() {
	if ! "$@" >/dev/null 2>&1; then
		row_bad="output differs from what it must be"
	fi
}
decodes_to() { "$base" -d <"$1" | cmp -s - "$2"; } # compressed file, expected content

# --- Start-up: kiv --version, and kiv -dc of an empty .kiv file, against the baseline
# doing the same (the same kind of C++ program, linked alike): what kiv does before it
# works, which a loop over many files pays for each. Each run starts the program
# $starts times. Their peaks are the start-up peaks that the other rows' memory is judged
# above.
"$kiv" -c </dev/null >"$work/empty.kiv"
judge_memory=no
run_kiv() { "$tool" starts "$1" "$starts" /dev/null "$kiv" --version || true; }
run_base() { "$tool" starts "$1" "$starts" /dev/null "$base" --version || true; }
measure "start-up: --version" "$limit_startup"
kiv_start_kib=$kpeak
base_start_kib=$bpeak
run_kiv() { "$tool" starts "$1" "$starts" /dev/null "$kiv" -dc "$work/empty.kiv" || true; }
run_base() { "$tool" starts "$1" "$starts" "$work/empty.kiv" "$base" -d || true; }
measure "start-up: -dc of an empty file" "$limit_startup_dc"
judge_memory=yes

# The peers' start-up beside kiv's, where they are installed: milliseconds a start, the
# median of five runs of $starts starts, on elapsed time as a user waits for it.
per_start() { # STDIN CMD ARG...
	: >"$work/starts"
	for _ in 1 2 3 4 5; do
		"$tool" starts "$work/starts" "$starts" "$@" || true
	done
	sort -n "$work/starts" | awk -v n="$starts" 'NR == 3 { printf "%.2f", 1000 * $1 / n }'
}
startup_note="start-up, ms a start: kiv --version $(per_start /dev/null "$kiv" --version), baseline $(per_start /dev/null "$base" --version)"
startup_empty="kiv -dc of an empty .kiv $(per_start /dev/null "$kiv" -dc "$work/empty.kiv"), baseline $(per_start "$work/empty.kiv" "$base" -d)"
for peer in zstd gzip; do
	if command -v "$peer" >/dev/null; then
		"$peer" -c </dev/null >"$work/empty.$peer"
		startup_note="$startup_note, $peer --version $(per_start /dev/null "$peer" --version)"
		startup_empty="$startup_empty, $peer -dc $(per_start /dev/null "$peer" -dc "$work/empty.$peer")"
	fi
done
startup_note="$startup_note; $startup_empty"

# Input data, made the same way every time.
text=$work/text
"$tool" text "$text_size" >"$text"
text_mib=$((text_size / mib))

# --- Compression: standard output into a regular file; each output must decode to the
# input (with the baseline's decoder) and be the very bytes the baseline wrote.
for preset in 0 6 9; do
	row_name="compress -$preset, text $text_mib MiB"
	run_kiv() {
		"$tool" time "$1" "$kiv" "-$preset" -c "$text" >"$work/c.kiv" || true
		check_output decodes_to "$work/c.kiv" "$text"
	}
	run_base() {
		"$tool" time "$1" "$base" -z "-$preset" <"$text" >"$work/c.base" || true
		check_output decodes_to "$work/c.base" "$text"
	}
	measure "$row_name" "$limit_compress"
	if ! cmp -s "$work/c.kiv" "$work/c.base"; then
		miss "$row_name" "kiv's output is not the baseline's: the row compares different work"
	fi
	[ "$preset" = 6 ] && mv "$work/c.base" "$work/text6.kiv"
done

# --- The same with the system's liblzma as the baseline: the pinned library must not
# compress slower, and must write the very same bytes.
if [ -n "$sysbase" ]; then
	row_name="compress -6, pinned / system liblzma"
	run_kiv() {
		"$tool" time "$1" "$kiv" -6 -c "$text" >"$work/c.kiv" || true
		check_output decodes_to "$work/c.kiv" "$text"
	}
	run_base() {
		"$tool" time "$1" "$sysbase" -z -6 <"$text" >"$work/c.base" || true
		check_output decodes_to "$work/c.base" "$text"
	}
	measure "$row_name" "$limit_pinned_compress"
	if ! cmp -s "$work/c.kiv" "$work/c.base"; then
		miss "$row_name" "the two libraries write different bytes"
	fi
fi
rm -f "$work/c.kiv" "$work/c.base"

# --- Decompression of the -6 stream, repeated so that a run takes long enough.
mkdir "$work/dec"
dec=$work/dec/text.kiv
expect=$work/expect
i=0
: >"$dec"
: >"$expect"
while [ "$i" -lt "$dec_copies" ]; do
	cat "$work/text6.kiv" >>"$dec"
	cat "$text" >>"$expect"
	i=$((i + 1))
done
dec_mib=$((text_size * dec_copies / mib))

run_kiv() { "$tool" time "$1" "$kiv" -dc "$dec" >/dev/null || true; }
run_base() { "$tool" time "$1" "$base" -d <"$dec" >/dev/null || true; }
measure "decompress $dec_mib MiB to /dev/null" "$limit_dec_null"

# decode_rows PACKED EXPECTED WHAT LIMIT [BASE_OPTION]: PACKED (NAME.kiv) decompressed to
# a pipe (read by cmp) and into a regular file, which kiv makes from the .kiv name as users
# run it: the rows "WHAT to a pipe" and "WHAT to a file"; the baseline runs with
# BASE_OPTION if given.
decode_rows() {
	packed=$1
	expected=$2
	base_option=${5:-}
	run_kiv() {
		"$tool" time "$1" "$kiv" -dc "$packed" | cmp -s - "$expected" ||
			row_bad="output differs from what it must be"
	}
	run_base() {
		# shellcheck disable=SC2086 # the option, or none
		"$tool" time "$1" "$base" -d $base_option <"$packed" | cmp -s - "$expected" ||
			row_bad="output differs from what it must be"
	}
	measure "$3 to a pipe" "$4"
	run_kiv() {
		rm -f "${packed%.kiv}"
		"$tool" time "$1" "$kiv" -dk "$packed" || true
		check_output cmp -s "${packed%.kiv}" "$expected"
	}
	run_base() {
		rm -f "$work/dec.out"
		# shellcheck disable=SC2086 # the option, or none
		"$tool" time "$1" "$base" -d $base_option <"$packed" >"$work/dec.out" || true
		check_output cmp -s "$work/dec.out" "$expected"
	}
	measure "$3 to a file" "$4"
	rm -f "${packed%.kiv}" "$work/dec.out"
}
decode_rows "$dec" "$expect" "decompress $dec_mib MiB" "$limit_dec_out"

# --- The same for 64 MiB of one 64 KiB of text over and over, which liblzma decodes at
# several GB/s: the coder's buffers must reach the write without a copy.
repeat=$work/repeat
"$tool" repeat $((64 * mib)) >"$repeat"
"$base" -z -6 <"$repeat" >"$work/dec/repeat.kiv"
decode_rows "$work/dec/repeat.kiv" "$repeat" "repetitive 64 MiB" "$limit_dec_repeat" \
	--out-room=8192
rm -f "$repeat" "$work/dec/repeat.kiv"

# --- kiv with the pinned liblzma against the baseline with the system's, to /dev/null:
# what building the pinned library in gains.
if [ -n "$sysbase" ]; then
	run_kiv() { "$tool" time "$1" "$kiv" -dc "$dec" >/dev/null || true; }
	run_base() { "$tool" time "$1" "$sysbase" -d <"$dec" >/dev/null || true; }
	measure "decompress $dec_mib MiB, pinned / system" "$limit_pinned_dec"
fi

# --- kiv -d --salvage of an undamaged file of many blocks against kiv -d itself: the
# block-by-block decoder must not cost more than the stream decoder.
"$base" -z -6 -T0 --block-size=$((4 * mib)) <"$expect" >"$work/dec/blocks.kiv"
run_kiv() {
	rm -f "$work/dec/blocks"
	"$tool" time "$1" "$kiv" -dk --salvage "$work/dec/blocks.kiv" || true
	check_output cmp -s "$work/dec/blocks" "$expect"
}
run_base() {
	rm -f "$work/dec/blocks"
	"$tool" time "$1" "$kiv" -dk "$work/dec/blocks.kiv" || true
	check_output cmp -s "$work/dec/blocks" "$expect"
}
measure "--salvage $dec_mib MiB to a file" "$limit_salvage"
rm -f "$work/dec/blocks" "$work/dec/blocks.kiv"

# --- Decompression with threads: the same data in 16 blocks, against the baseline's
# threaded decoder, to a pipe and into a file. Judged on wall time: threads are there to
# shorten it.
mkdir "$work/mb"
mb=$work/mb/text.kiv
"$base" -z -6 -T0 --block-size=$((text_size * dec_copies / 16)) <"$expect" >"$mb"
judged_on=wall
row_block_kib=$((text_size * dec_copies / 16 / 1024))
for threads in 4 8; do
	run_kiv() {
		"$tool" time "$1" "$kiv" "-T$threads" -dc "$mb" | cmp -s - "$expect" ||
			row_bad="output differs from what it must be"
	}
	run_base() {
		"$tool" time "$1" "$base" -d "-T$threads" <"$mb" | cmp -s - "$expect" ||
			row_bad="output differs from what it must be"
	}
	measure "-T$threads decompress $dec_mib MiB to a pipe" "$limit_threads"
	run_kiv() {
		rm -f "$work/mb/text"
		"$tool" time "$1" "$kiv" "-T$threads" -dk "$mb" || true
		check_output cmp -s "$work/mb/text" "$expect"
	}
	run_base() {
		rm -f "$work/mb.out"
		"$tool" time "$1" "$base" -d "-T$threads" <"$mb" >"$work/mb.out" || true
		check_output cmp -s "$work/mb.out" "$expect"
	}
	measure "-T$threads decompress $dec_mib MiB to a file" "$limit_threads"
done
judged_on=cpu
row_block_kib=0
rm -rf "$work/mb" "$work/mb.out" "$expect"

# --- A mostly-zero file into a regular file: holes where kiv finds whole zero buffers.
mkdir "$work/sparse"
"$tool" sparse "$sparse_size" | "$base" -z -0 >"$work/sparse/zeros.kiv"
is_sparse_data() { "$tool" sparse "$sparse_size" | cmp -s - "$1"; }
run_kiv() {
	rm -f "$work/sparse/zeros"
	"$tool" time "$1" "$kiv" -dk "$work/sparse/zeros.kiv" || true
	check_output is_sparse_data "$work/sparse/zeros"
}
run_base() {
	rm -f "$work/zeros.out"
	"$tool" time "$1" "$base" -d <"$work/sparse/zeros.kiv" >"$work/zeros.out" || true
	check_output is_sparse_data "$work/zeros.out"
}
# kiv's holes must save as much as the baseline's (the outputs of the last pair).
sparse_check() {
	sparse_kiv=$(du -k "$work/sparse/zeros" | cut -f1)
	sparse_base=$(du -k "$work/zeros.out" | cut -f1)
	check_why="kiv's output takes $sparse_kiv KiB, the baseline's $sparse_base KiB"
	[ "$sparse_kiv" -le "$sparse_base" ]
}
measure "mostly zeros $((sparse_size / mib)) MiB to a file" "$limit_sparse" sparse_check
sparse_note="mostly zeros: apparent size $((sparse_size / mib)) MiB, allocated: kiv $(kib_to_mib "$sparse_kiv") MiB, baseline $(kib_to_mib "$sparse_base") MiB"
rm -rf "$work/sparse" "$work/zeros.out"

# --- Many small files: one kiv -k process against the baseline's loop over them.
mkdir "$work/small" "$work/small/k" "$work/small/b"
"$tool" files "$work/small/k" "$small_count"
cp "$work/small/k"/f* "$work/small/b"
cat "$work/small/k"/f* >"$work/small/all"
small_decodes() { cat "$1"/*.kiv | "$base" -d | cmp -s - "$work/small/all"; }
run_kiv() {
	rm -f "$work/small/k"/*.kiv
	"$tool" time "$1" "$kiv" -k "$work/small/k"/f* || true
	check_output small_decodes "$work/small/k"
}
run_base() {
	rm -f "$work/small/b"/*.kiv
	"$tool" time "$1" "$base" -z -6 "$work/small/b"/f* || true
	check_output small_decodes "$work/small/b"
}
measure "$small_count files of 1-8 KiB, kiv -k" "$limit_small"
rm -rf "$work/small"

# --- A tree walk against naming the same files: kiv -t -r of a tree of small .kiv files,
# whose "baseline" is kiv -t --files0 of their names, sorted. Testing writes nothing, so
# the walk's own cost weighs the most it can.
tree=$work/tree
i=0
while [ "$i" -lt "$tree_dirs" ]; do
	mkdir -p "$tree/d$i/sub"
	"$tool" files "$tree/d$i" 500
	"$tool" files "$tree/d$i/sub" 500
	i=$((i + 1))
done
"$kiv" -0 -q -r "$tree"
tree_count=$((tree_dirs * 1000))
find "$tree" -type f -print0 | LC_ALL=C sort -z >"$work/tree.list"
run_kiv() { "$tool" time "$1" "$kiv" -t -r "$tree" || true; }
run_base() { "$tool" time "$1" "$kiv" -t --files0="$work/tree.list" || true; }
walk_row="walk of $tree_count files / --files0"
measure "$walk_row" "$limit_walk"
walked=$("$kiv" -l -r --robot "$tree" | awk -F'\t' '$1 == "totals" { print $9 }')
if [ "$walked" != "$tree_count" ]; then
	miss "$walk_row" "kiv -l -r listed '$walked' files, not $tree_count"
fi
rm -rf "$tree" "$work/tree.list"

# --- kiv --list of a file of 1 GiB uncompressed made of many streams and blocks: it must
# read only the structures at the ends of the streams.
list=$work/list.kiv
"$tool" repeat "$list_stream_size" | "$base" -z -0 --block-size="$list_block" >"$work/stream.kiv"
i=0
: >"$list"
while [ "$i" -lt "$list_streams" ]; do
	cat "$work/stream.kiv" >>"$list"
	i=$((i + 1))
done
list_size=$((list_streams * list_stream_size))
list_blocks=$((list_size / list_block))
run_kiv() { "$tool" time "$1" "$kiv" --list "$list" >/dev/null || true; }
run_base() { "$tool" time "$1" "$base" -l "$list" >/dev/null || true; }
# The time of listing is not a target, only what it reads: the most of any run.
list_check() {
	list_read=$(awk '$4 > m { m = $4 } END { print m + 0 }' "$work/kiv.times")
	list_base_read=$(awk '$4 > m { m = $4 } END { print m + 0 }' "$work/base.times")
	check_why="read $list_read bytes, target less than 0.1 % of $list_size"
	awk -v r="$list_read" -v s="$list_size" -v l="$list_read_share" 'BEGIN { exit !(r < s * l) }'
}
list_row="list $((list_size / mib)) MiB, $list_streams streams"
measure "$list_row" - list_check "<0.1%"
totals=$("$kiv" --list --robot "$list" | awk -F'\t' '$1 == "totals" { print $2, $3, $5 }')
if [ "$totals" != "$list_streams $list_blocks $list_size" ]; then
	miss "$list_row" "kiv --list --robot totals '$totals', not '$list_streams $list_blocks $list_size'"
fi
list_note="list: kiv read $list_read bytes (all its read calls, program start-up included), $(awk -v r="$list_read" -v s="$list_size" 'BEGIN { printf "%.4f", 100 * r / s }') % of $((list_size / mib)) MiB; the baseline read $list_base_read; the file is $(wc -c <"$list") bytes"
rm -f "$list" "$work/stream.kiv"

echo
echo "$startup_note"
echo "$sparse_note"
echo "$list_note"

# --- The data path allocates nothing: a run's heap allocations must not grow with the
# size of its input.
if command -v valgrind >/dev/null; then
	allocs() {
		valgrind "$kiv" "$@" 2>&1 >/dev/null |
			sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' | tr -d ,
	}
	head -c "$mib" "$text" >"$work/a1"
	head -c $((4 * mib)) "$text" >"$work/a4"
	"$kiv" -0 -k "$work/a1" "$work/a4"
	c1=$(allocs -0 -c "$work/a1")
	c4=$(allocs -0 -c "$work/a4")
	d1=$(allocs -dc "$work/a1.kiv")
	d4=$(allocs -dc "$work/a4.kiv")
	echo "heap allocations: compress $c1 / $c4, decompress $d1 / $d4 (1 MiB / 4 MiB input)"
	if [ "$c1" != "$c4" ] || [ "$d1" != "$d4" ]; then
		miss "heap allocations" "they grow with the input"
	fi
else
	echo "heap allocations: not counted (valgrind is not installed)"
fi

status=0
if [ -n "$unresolved" ]; then
	echo "$unresolved"
fi
if [ -n "$misses" ]; then
	echo "$misses"
	status=1
fi

# The multi-threaded coding has a table and targets of its own.
if [ -f "$here/threads.sh" ]; then
	echo
	if [ -x "$here/threads.sh" ]; then
		"$here/threads.sh" "$build" || status=1
	else
		sh "$here/threads.sh" "$build" || status=1
	fi
fi
# So has --rsyncable.
if [ -f "$here/rsyncable.sh" ]; then
	echo
	sh "$here/rsyncable.sh" "$build" || status=1
fi

# And many files side by side.
if [ -f "$here/multifile.sh" ]; then
	echo
	sh "$here/multifile.sh" "$build" || status=1
fi
exit "$status"
