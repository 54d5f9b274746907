#!/usr/bin/env bash
# The man page against the command and the sources, so that the three cannot drift apart:
# every command that --help lists has an entry in COMMANDS naming each of its options, every
# entry names a command that exists, the global options stand in OPTIONS, and every fixed
# path the library, the command and the platform programs read or write stands in FILES.
set -uo pipefail
cli=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
src=${VARN_SOURCE_DIR:?}
man=$src/docs/varnftp.1
. "$src/tests/support/shell_check.sh"

# The text of roff source: fonts dropped, \- as -, and for the alternating macros (.BR, .BI,
# .IR, ...) the quoted arguments joined without blanks.
plain() {
    awk '{
        line = $0
        macro = ""
        if (match(line, /^\.[A-Z]+ ?/)) { macro = substr(line, 2, RLENGTH - 1); sub(/ $/, "", macro); line = substr(line, RLENGTH + 1) }
        out = ""
        if (length(macro) == 2 && macro != "SH" && macro != "SS" && macro != "TP" && macro != "TQ") {
            # alternating fonts: arguments, quoted or not, joined without blanks
            while (length(line) > 0) {
                sub(/^ +/, "", line)
                if (substr(line, 1, 1) == "\"") {
                    end = index(substr(line, 2), "\"")
                    if (end == 0) end = length(line)
                    out = out substr(line, 2, end - 1)
                    line = substr(line, end + 2)
                } else if (match(line, /^[^ ]+/)) {
                    out = out substr(line, 1, RLENGTH)
                    line = substr(line, RLENGTH + 1)
                } else break
            }
        } else {
            gsub(/"/, "", line)
            out = line
        }
        gsub(/\\f[BIRP]/, "", out)
        gsub(/\\-/, "-", out)
        gsub(/\\e/, "\\", out)
        print out
    }'
}

# The man page's sections as plain text.
section() { awk -v name="$1" '/^\.SH / { on = ($0 == ".SH " name || $0 == ".SH \"" name "\"") ; next } on' "$man" | plain; }

# ---- Commands from --help ----
# Prints "PATH<TAB>OPTIONS" for every command without subcommands, walking the help, and
# "!<TAB>MESSAGE" for a help that failed.
walk() {
    local words=("$@") help subs sub
    help=$("$cli" help "${words[@]}" 2>&1) || {
        printf '!\t%s\n' "varnftp help ${words[*]} failed: $help"
        return
    }
    subs=$(awk '/^Subcommands:/ { on = 1; next } /^[A-Za-z]/ { on = 0 } on && /^  [a-z]/ { print $1 }' <<<"$help")
    if [ -z "$subs" ]; then
        local options
        options=$(awk '/^Options:/ { on = 1; next } /^[A-Za-z]/ { on = 0 } on' <<<"$help" |
            grep -oE -- '--[a-z][a-z-]*' | grep -vx -- '--help' | sort -u | tr '\n' ' ')
        printf '%s\t%s\n' "${words[*]}" "$options"
        return
    fi
    for sub in $subs; do
        [ ${#words[@]} -eq 0 ] && [ "$sub" = help ] && {
            printf 'help\t\n'
            continue
        }
        walk "${words[@]}" "$sub"
    done
}
walked=$(walk)
check_eq "help pages that failed" "" "$(grep $'^!\t' <<<"$walked" | cut -f 2-)"
leaves=$(grep -v $'^!\t' <<<"$walked")
check "too few commands found in --help: $leaves" test "$(wc -l <<<"$leaves")" -ge 30

# ---- Entries of COMMANDS ----
# Each entry: the command lines (.TP, then each .TQ) and the text up to the next entry.
commands=$(awk '/^\.SH / { on = ($0 == ".SH COMMANDS"); next } on' "$man")
# "PATH<TAB>BLOCK-ID" for every command an entry names, alternatives (a|b) expanded.
entries=$(awk '
    /^\.(TP|TQ)$/ { if ($0 == ".TP") block++; take = 1; next }
    take && /^\.[A-Z]+ / { print block "\t" $0; take = 0; next }
    { take = 0 }' <<<"$commands" | while IFS=$'\t' read -r block line; do
    text=$(plain <<<"$line")
    read -r group command _ <<<"$text"
    if [ "$group" = help ]; then
        printf 'help\t%s\n' "$block"
        continue
    fi
    IFS='|' read -ra names <<<"$command"
    for name in "${names[@]}"; do printf '%s %s\t%s\n' "$group" "$name" "$block"; done
done)
block_text() {
    awk -v want="$1" '/^\.SS / { block_on = 0 } /^\.TP$/ { block++; block_on = (block == want); next } block_on' \
        <<<"$commands" | plain
}

while IFS=$'\t' read -r path options; do
    block=$(awk -F'\t' -v p="$path" '$1 == p { print $2; exit }' <<<"$entries")
    check "varnftp $path has no entry in the man page" test -n "$block" || continue
    text=$(block_text "$block")
    for option in $options; do
        check "the entry of varnftp $path does not name $option" grep -qF -- "$option" <<<"$text"
    done
done <<<"$leaves"
while IFS=$'\t' read -r path _; do
    check "the man page names varnftp $path, which --help does not list" \
        grep -qx -- "$path"$'\t'".*" <<<"$leaves"
done <<<"$entries"

# ---- Global options ----
options_text=$(section OPTIONS)
for option in $("$cli" --help | awk '/^Options:/ { on = 1; next } /^[A-Za-z]/ { on = 0 } on' |
    grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    check "OPTIONS does not name $option" grep -qF -- "$option" <<<"$options_text"
done

# ---- FILES ----
files_text=$(section FILES)
# Fixed paths in the sources (C++ string literals, and the paths of the control scripts);
# the directories of a PATH variable are not files the programs use.
paths=$( (grep -rhoE '"/(etc|usr|var|run|proc)(/[A-Za-z0-9._-]*)*' "$src"/src "$src"/platform "$src"/cli \
    "$src"/common --include='*.cpp' --include='*.h' | tr -d '"'
    grep -rhoE '(^|[^A-Za-z0-9_$.])/(etc|usr|var|run|proc)(/[A-Za-z0-9._-]+)+' "$src"/servers/init.d |
        sed 's|^[^/]*||') | sed -E 's|\.+$||; s|/$||' | sort -u |
    grep -vxE '/usr/bin|/usr/sbin|/bin|/sbin|/proc')
for path in $paths; do
    # /proc/<pid>/... and a directory of files are written with a placeholder or as a prefix.
    pattern=$(sed -E 's|^/proc/[0-9]+|/proc/PID|' <<<"$path")
    check "FILES does not name $path" grep -qF -- "$pattern" <<<"$files_text"
done
check "too few paths found in the sources: $paths" test "$(wc -w <<<"$paths")" -ge 15

summary
