# The argument checks of fuzz/run.sh and fuzz/keep.sh, which source this file.

# fuzz_usage SCRIPT COUNT: a script of fuzz/ takes its one argument, the build directory;
# COUNT is how many it was given. Exits with status 2 otherwise.
fuzz_usage() {
	[ "$2" -eq 1 ] || {
		echo "usage: fuzz/$1 BUILD_DIR" >&2
		exit 2
	}
}

# fuzz_positive NAMES VALUE...: every VALUE is a positive number, or the script exits
# with status 2, saying that the variables NAMES take one.
fuzz_positive() {
	names=$1
	shift
	for n in "$@"; do
		case $n in
		'' | *[!0-9]* | 0)
			echo "fuzz: $names take a positive number" >&2
			exit 2
			;;
		esac
	done
}
