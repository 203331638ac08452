# shellcheck shell=sh
# What the scripts of bench/ begin with, sourced by each.

# bench_begin NAME: keeps the caller's options (KIV_DEFAULTS, KIV_OPT) out of kiv, runs
# everything in the C locale (kiv's locale data would otherwise count in its memory, and
# the baseline has none), and sets work to a new folder kiv-NAME.XXXXXX under $TMPDIR,
# removed when the script ends or a signal stops it.
bench_begin() {
	unset KIV_DEFAULTS KIV_OPT
	LC_ALL=C
	export LC_ALL
	work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-$1.XXXXXX")
	trap 'rm -rf "$work"' EXIT
	trap 'exit 130' INT
	trap 'exit 143' TERM
	trap 'exit 129' HUP
}
