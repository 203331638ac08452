# Runs a bash completion the way readline does, for the tests: sourced after
# bash-completion and the completion under test, it reads one command line per line of
# standard input (the cursor at its end) and prints, for each, the replies one per line
# (sorted, each once), "nospace" if the completion asked for no space after the reply,
# then "--".

# Outside real completion the builtin refuses to run; record what was asked instead.
compopt()
{
    [[ $* == *"-o nospace"* ]] && _kiv_test_nospace=1
    return 0
}

# COMP_WORDS as readline splits the line: at blanks, and at each run of the other
# word-break characters, which form words of their own.
_kiv_test_split()
{
    local line=$1 word= c i breaks=${COMP_WORDBREAKS//[[:space:]]/}
    COMP_WORDS=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ $c == [[:space:]] ]]; then
            [[ $word ]] && COMP_WORDS+=("$word")
            word=
        elif [[ $breaks == *"$c"* ]]; then
            if [[ $word && $breaks != *"${word: -1}"* ]]; then
                COMP_WORDS+=("$word")
                word=
            fi
            word+=$c
        else
            if [[ $word && $breaks == *"${word: -1}"* ]]; then
                COMP_WORDS+=("$word")
                word=
            fi
            word+=$c
        fi
    done
    if [[ $word || $line == *[[:space:]] || ! $line ]]; then
        COMP_WORDS+=("$word")
    fi
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
}

COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
while IFS= read -r line; do
    COMP_LINE=$line
    COMP_POINT=${#line}
    _kiv_test_split "$line"
    COMPREPLY=()
    _kiv_test_nospace=
    spec=$(complete -p "${COMP_WORDS[0]##*/}" 2>/dev/null)
    if [[ $spec =~ -F\ ([^ ]+) ]]; then
        "${BASH_REMATCH[1]}" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" \
            "${COMP_WORDS[COMP_CWORD - 1]}"
        # Readline shows a reply given twice once (_filedir gives a directory that
        # matches its pattern twice).
        ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort -u
        [[ $_kiv_test_nospace ]] && echo nospace
    else
        echo "no completion for ${COMP_WORDS[0]}"
    fi
    echo --
done
