#!/bin/sh
# Runs the targets of fuzz/targets with AFL++ on the instrumented programs in BUILD (as
# `make fuzz` builds them): FUZZ_SECONDS each (default 60), FUZZ_JOBS at a time (default
# 4), or only the target FUZZ_TARGET. A target starts from fresh seeds, the kept corpus
# fuzz/corpus/NAME/ and what it learnt before, kept in BUILD/fuzz-work/NAME/corpus (which
# fuzz/keep.sh turns into the next kept corpus). The in-process drivers (targets without
# @@) run in persistent mode with their test cases in shared memory; afl-fuzz sees that
# in the program. Crashes and hangs, and the inputs it started from that crash already
# (which AFL++ skips), are minimised into BUILD/fuzz-work/findings/NAME/; the exit status
# is 1 when there are any. A table of executions, speed, coverage and findings ends the
# run.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=fuzz/common.sh
. "$here/common.sh"
fuzz_usage run.sh $#
[ -d "$1" ] || {
	echo "fuzz: $1: no such build directory" >&2
	exit 2
}

build=$(cd "$1" && pwd)
work=$build/fuzz-work
targets=$here/targets
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-4}
only=${FUZZ_TARGET:-}
# Longer than any input of a sound reader needs under the sanitizers; seeds slower than
# this are skipped ("+").
timeout_ms=${FUZZ_TIMEOUT_MS:-2000}

fuzz_positive "FUZZ_SECONDS, FUZZ_JOBS and FUZZ_TIMEOUT_MS" "$seconds" "$jobs" "$timeout_ms"

for tool in afl-fuzz afl-tmin afl-cmin; do
	command -v "$tool" >/dev/null || {
		echo "fuzz: $tool not found (make fuzz installs AFL++)" >&2
		exit 2
	}
done

if [ -n "$only" ] && ! awk -v n="$only" '$1 == n { f = 1 } END { exit !f }' "$targets"; then
	echo "fuzz: $only: no such target; the targets are:" >&2
	awk '$1 !~ /^#/ && NF { print "  " $1 }' "$targets" >&2
	exit 2
fi

# What AFL++ needs, said by environment rather than by writing to /proc/sys: no
# frequency scaling check, no core dump pipe check, no terminal. Each afl-fuzz binds
# itself and its target to a core no other bound process has, where there is one
# (AFL_TRY_AFFINITY: otherwise it runs unbound): handing each test case over and back
# within one core takes half the time it takes between cores, which for the in-process
# drivers is most of an execution.
AFL_SKIP_CPUFREQ=1
AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
AFL_NO_UI=1
AFL_TRY_AFFINITY=1
export AFL_SKIP_CPUFREQ AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES AFL_NO_UI AFL_TRY_AFFINITY
# AFL++'s own sanitizer settings, and a 64 MiB cap on one allocation for the programs
# without a memory limit of their own: beyond it malloc fails instead of taking the time
# to map and poison gigabytes.
ASAN_OPTIONS=abort_on_error=1:detect_leaks=0:malloc_context_size=0:symbolize=0
ASAN_OPTIONS=$ASAN_OPTIONS:allocator_may_return_null=1:detect_odr_violation=0:handle_segv=0
ASAN_OPTIONS=$ASAN_OPTIONS:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0
ASAN_OPTIONS=$ASAN_OPTIONS:max_allocation_size_mb=64
export ASAN_OPTIONS

# One field of a target's fuzzer_stats.
stats_field() {
	sed -n "s/^$2 *: *//p" "$1/out/default/fuzzer_stats"
}

# Runs a command in the current target's directory with its output in the file $1,
# leaving its pid in NAME/pid for stop(); returns the command's exit status.
run_in_dir() {
	log=$1
	shift
	(cd "$dir" && exec "$@") >"$log" 2>&1 &
	echo "$!" >"$dir/pid"
	wait "$!"
}

# Fuzzes one target; leaves its table row in NAME/row and its findings in findings/.
# Arguments: NAME SEEDS DICTIONARY FIX PROGRAM ARGUMENTS...
run_target() {
	set +f # the caller split the arguments without globbing
	name=$1
	seeds=$2
	dict=$here/dict/$3.dict
	fix=$4
	prog=$build/$5
	shift 5
	dir=$work/$name
	rm -rf "$dir/in" "$dir/out" "$dir/row" "$dir/cmin" "$dir/start-crashes"
	mkdir -p "$dir/in" "$dir/corpus" "$work/findings/$name"

	"$build/kiv_fuzz_seeds" "$seeds" "$dir/in"
	for f in "$here/corpus/$name"/*; do
		[ -f "$f" ] && cp "$f" "$dir/in/kept-${f##*/}"
	done
	for f in "$dir/corpus"/*; do
		[ -f "$f" ] && cp "$f" "$dir/in/"
	done
	# Scratch files of the drivers that make them (fuzz_cmdline), and what a killed
	# run leaves behind, stay with the target.
	rm -rf "$dir/tmp"
	mkdir -p "$dir/tmp"

	mutator=
	[ "$fix" = crc ] && mutator=$build/kiv_fuzz_crc_mutator.so
	if ! run_in_dir "$dir/afl.log" env TMPDIR="$dir/tmp" \
		${mutator:+"AFL_CUSTOM_MUTATOR_LIBRARY=$mutator"} afl-fuzz -i in -o out -x "$dict" -t "$timeout_ms+" -V "$seconds" -- "$prog" "$@"; then
		echo "fuzz: $name: afl-fuzz failed; see $dir/afl.log" >&2
		minimise_start_crashes "$@"
		return 0
	fi

	# The corpus for next time: the smallest part of this run's queue with all its
	# coverage.
	rm -rf "$dir/corpus"
	if run_in_dir "$dir/cmin.log" env TMPDIR="$dir/tmp" afl-cmin -i out/default/queue -o cmin \
		-t "$timeout_ms" -- "$prog" "$@"; then
		mv "$dir/cmin" "$dir/corpus"
	else
		# afl-cmin refuses some places (/tmp): the whole queue, then.
		mkdir "$dir/corpus"
		n=0
		for f in "$dir/out/default/queue"/id:*; do
			n=$((n + 1))
			cp "$f" "$dir/corpus/q$n"
		done
	fi

	for kind in crashes hangs; do
		for f in "$dir/out/default/$kind"/id:*; do
			[ -f "$f" ] || continue
			minimise "$kind" "$f" "$@"
		done
	done
	minimise_start_crashes "$@"

	printf '%s %s %s %s %s %s %s %s %s\n' "$name" "$(stats_field "$dir" execs_done)" \
		"$(stats_field "$dir" execs_per_sec)" "$(stats_field "$dir" edges_found)" \
		"$(stats_field "$dir" total_edges)" "$(stats_field "$dir" corpus_count)" \
		"$(stats_field "$dir" saved_crashes)" "$(stats_field "$dir" saved_hangs)" \
		"$(wc -l <"$dir/start-crashes")" >"$dir/row"
}

# Minimises the finding $2 of the current target, of the kind $1 (crashes or hangs), into
# its findings directory. The rest of the arguments are the target's.
minimise() {
	kind=$1
	f=$2
	shift 2
	min=$work/findings/$name/$kind-$(cksum <"$f" | cut -d' ' -f1)
	# What the program read, whatever AFL++ kept.
	cp "$f" "$dir/finding"
	[ "$fix" = crc ] && "$build/kiv_fuzz_fix_crcs" "$dir/finding"
	hang=
	[ "$kind" = hangs ] && hang=-H
	# shellcheck disable=SC2086 # $hang is one option or none
	run_in_dir "$dir/tmin.log" env TMPDIR="$dir/tmp" afl-tmin $hang -t "$timeout_ms" -i finding \
		-o "$min" -- "$prog" "$@" || cp "$dir/finding" "$min"
}

# The inputs the current target started from (seeds, kept corpus, what it learnt before)
# that crash already: AFL++'s dry run skips them ("Test case '...' results in a crash,
# skipping") and counts them nowhere, so they are read from its log, listed in
# NAME/start-crashes and minimised as findings. The arguments are the target's.
minimise_start_crashes() {
	sed -n "s/.*Test case '\([^']*\)' results in a crash.*/\1/p" "$dir/afl.log" |
		sort -u >"$dir/start-crashes"
	while read -r entry; do
		echo "fuzz: $name: an input it started from crashes: ${entry##*orig:}" >&2
		f=$dir/out/default/queue/$entry
		[ -f "$f" ] || f=$dir/in/${entry##*orig:}
		[ -f "$f" ] || continue
		minimise crashes "$f" "$@"
	done <"$dir/start-crashes"
}

# On an interrupt: the targets' subshells and what each is running.
pids=
names=
# shellcheck disable=SC2317 # called by the trap
stop() {
	for pid in $pids; do
		kill "$pid" 2>/dev/null || true
	done
	for name in $names; do
		[ -f "$work/$name/pid" ] && kill "$(cat "$work/$name/pid")" 2>/dev/null
	done
	exit 130
}
trap stop INT TERM

mkdir -p "$work"
running=0
while read -r name seeds dict fix prog args; do
	case $name in
	'' | '#'*) continue ;;
	esac
	[ -z "$only" ] || [ "$name" = "$only" ] || continue
	names="$names $name"
	rm -f "$work/$name/row" "$work/$name/pid"
	echo "fuzz: $name for $seconds s: $prog $args"
	# The target's arguments are split on blanks, never globbed.
	set -f
	# shellcheck disable=SC2086
	run_target "$name" "$seeds" "$dict" "$fix" "$prog" $args </dev/null &
	set +f
	pids="$pids $!"
	running=$((running + 1))
	if [ "$running" -ge "$jobs" ]; then
		wait
		pids=
		running=0
	fi
done <"$targets"
wait

status=0
echo
printf '%-13s %10s %9s %13s %7s %8s %5s\n' target execs 'execs/s' edges cover corpus found
for name in $names; do
	# shellcheck disable=SC2046 # the row's fields
	set -- $(cat "$work/$name/row" 2>/dev/null || echo "$name failed")
	if [ "$#" -ne 9 ]; then
		printf '%-13s %s\n' "$name" "no run: see $work/$name/afl.log"
		status=1
		continue
	fi
	cover=$(awk -v e="$4" -v t="$5" 'BEGIN { printf "%.1f%%", t ? 100 * e / t : 0 }')
	printf '%-13s %10s %9s %13s %7s %8s %5s\n' "$1" "$2" "$3" "$4/$5" "$cover" "$6" \
		"$(($7 + $8 + $9))"
	[ $(($7 + $8 + $9)) -eq 0 ] || status=1
done

if [ "$status" -ne 0 ]; then
	echo
	echo "fuzz: findings, minimised, in $work/findings:"
	find "$work/findings" -type f | sort
	echo "fuzz: store each as tests/data/fuzz/TARGET/NAME with its expected outcome in"
	echo "      tests/test_fuzz.cpp, and fix what it shows"
fi
exit "$status"
