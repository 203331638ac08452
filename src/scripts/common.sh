# What kivgrep, kivdiff, kivless and kivmore share (src/scripts/common.sh, which the
# build writes into each of them). It needs $prog, the script's name, and $trouble, the
# status of usage errors and of a missing kiv.

# Messages are translated through kiv's catalogue, in the directory where kiv looks for
# it; without gettext(1) they stay in English. A text that holds a "%" is a printf
# format (the catalogue's extraction marks it so, and msgfmt checks its translations):
# the texts given to translate alone hold none.
kiv_localedir=${KIV_LOCALEDIR:-@KIV_LOCALEDIR@}
if command -v gettext >/dev/null 2>&1; then
	translate() {
		TEXTDOMAIN=kiv TEXTDOMAINDIR=$kiv_localedir gettext -- "$1"
	}
else
	translate() {
		printf '%s' "$1"
	}
fi

# Writes the translation of the format $1 with the arguments after it, and a newline.
say() {
	format=$(translate "$1")
	shift
	# shellcheck disable=SC2059 # a format of the catalogue, which may begin with "-"
	printf -- "$format\n" "$@"
}

# The same on standard error, after the script's name.
error() {
	printf '%s: ' "$prog" >&2
	say "$@" >&2
}

# A mistake on the command line: the message, the hint, and the usage status.
usage_error() {
	error "$@"
	say "Try '%s --help' for more information." "$prog" >&2
	exit "$trouble"
}

# What the scripts print for --version: not translated.
version() {
	printf '%s (@KIV_PACKAGE_NAME@) @KIV_PACKAGE_VERSION@\n' "$prog"
	exit 0
}

# kiv beside this script comes first (an uninstalled build tree, or the same bin
# directory), then kiv on PATH.
kiv_dir=
case $0 in
*/*)
	kiv_dir=${0%/*}
	if [ -z "$kiv_dir" ]; then
		kiv_dir=/
	fi
	if [ ! -f "$kiv_dir/kiv" ] || [ ! -x "$kiv_dir/kiv" ]; then
		kiv_dir=
	fi
	;;
esac
if [ -z "$kiv_dir" ] && ! command -v kiv >/dev/null 2>&1; then
	error '%s: command not found' kiv
	exit "$trouble"
fi

# Runs kiv under its own name, so that its messages begin with "kiv:". A directory whose
# name would not survive as a PATH entry is used as a path instead.
kiv_run() {
	case $kiv_dir in
	'') kiv "$@" ;;
	*[:%]*) "$kiv_dir/kiv" "$@" ;;
	*) PATH=$kiv_dir kiv "$@" ;;
	esac
}

# How quiet kiv is when it reads a file (kivgrep -s makes it -qq).
kiv_quiet=-q

# True if kiv cannot read $1: a file that cannot be opened, or standard input on a
# terminal, which kiv refuses. kiv is then run to tell why.
cannot_read() {
	if [ "$1" = - ]; then
		[ -t 0 ] || return 1
	elif [ -r "$1" ]; then
		return 1
	fi
	kiv_run -cdf "$kiv_quiet" -- "$1" >/dev/null
	return 0
}

# The operands of the command line, in order, go to file_1, file_2, ...: only their
# numbers are written into what eval reads, never their text. (kivdiff keeps its own
# four.)
nfiles=0
# shellcheck disable=SC2317
add_operand() {
	nfiles=$((nfiles + 1))
	eval "file_$nfiles=\$1"
}
# Sets $operand to operand number $1.
# shellcheck disable=SC2034 # kivdiff does without
operand=
# shellcheck disable=SC2317
get_operand() {
	eval "operand=\$file_$1"
}

# Options may follow operands, as in the programs the scripts run, unless
# POSIXLY_CORRECT is set (to anything): then the first operand ends them.
# shellcheck disable=SC2034 # kivless and kivmore do without: less and more never permute
options_anywhere=yes
if [ -n "${POSIXLY_CORRECT+set}" ]; then
	# shellcheck disable=SC2034
	options_anywhere=no
fi

# Sets $long to the option of the table $2 that $1 names, whole or abbreviated as the
# program the script runs accepts it, or to nothing. Each entry of the table is
# NAME:SHORTEST, SHORTEST being the length of the shortest abbreviation that names no
# other option of that program. (kivmore has no long options to look up.)
# shellcheck disable=SC2317,SC2034
long_option() {
	long=
	for entry in $2; do
		if [ "${#1}" -ge "${entry#*:}" ]; then
			case ${entry%:*} in
			"$1"*)
				long=${entry%:*}
				return
				;;
			esac
		fi
	done
}

# Ends this script by the signal that ended a command with status $1, if it is one that
# stops a pipeline (the reader gone, a hangup, an interrupt, a termination). (kivdiff
# ends by its signals in a trap of its own.)
# shellcheck disable=SC2317
reraise() {
	if [ "$1" -gt 128 ]; then
		signal=$(kill -l "$1")
		case $signal in
		HUP | INT | PIPE | TERM)
			trap - "$signal"
			kill -s "$signal" "$$"
			;;
		esac
	fi
}