#!/usr/bin/env bash
# The layers point downwards only: common < platform < src < servers < cli, with the tests, the
# benchmarks and the fuzz targets above them all. A file of one layer includes headers of its
# own layer or of those below it, and a layer's CMake targets link only targets of its own layer
# or below. Includes are resolved as the compiler finds them: beside the including file first,
# then below the include directories the build gives.
set -uo pipefail
src=${VARN_SOURCE_DIR:?}
cd "$src" || exit 1
. tests/support/shell_check.sh

# The rank of a source path's layer, or nothing for a path outside the layers.
rank_of_path() {
    case $1 in
    common/*) echo 0 ;;
    platform/*) echo 1 ;;
    include/* | src/*) echo 2 ;;
    servers/*) echo 3 ;;
    cli/*) echo 4 ;;
    tests/* | bench/* | fuzz/*) echo 5 ;;
    esac
}

# The rank of a CMake target, or nothing for a target of no layer (system libraries).
rank_of_target() {
    case $1 in
    varncommon) echo 0 ;;
    varncore | varnsdk) echo 1 ;;
    varnftp | varnrules) echo 2 ;;
    varnconfinement | varnvsftpd | varnsshd | varnftpdconf | varnsshdutils | varnportholder | \
        pam_varn*) echo 3 ;;
    varnftp-cli) echo 4 ;;
    varntest_* | varnbench_* | varnfuzz_* | GTest::*) echo 5 ;;
    esac
}

include_roots=(. platform include src servers)

# Where an include text leads from a file, as a path relative to the source tree.
resolve_include() {
    local from_dir=$1 text=$2 root
    if [ -f "$from_dir/$text" ]; then
        realpath --relative-to=. "$from_dir/$text"
        return
    fi
    for root in "${include_roots[@]}"; do
        if [ -f "$root/$text" ]; then
            realpath --relative-to=. "$root/$text"
            return
        fi
    done
}

upward=()
while IFS= read -r file; do
    own=$(rank_of_path "$file")
    while IFS= read -r text; do
        target=$(resolve_include "$(dirname "$file")" "$text")
        [ -n "$target" ] || continue
        rank=$(rank_of_path "$target")
        [ -n "$rank" ] || continue
        if [ "$rank" -gt "$own" ]; then
            upward+=("$file includes $text ($target)")
        fi
    done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file")
done < <(git ls-files common platform include src servers cli | grep -E '\.(h|c|cpp)$')
check "no file includes a header of a layer above its own" test ${#upward[@]} -eq 0
[ ${#upward[@]} -eq 0 ] || printf '  %s\n' "${upward[@]}"

# target_link_libraries(<target> [PUBLIC|PRIVATE|INTERFACE] <target>...), possibly over lines.
links_upward=()
while IFS= read -r lists; do
    own=$(rank_of_path "$lists")
    while read -r target linked; do
        [ -n "$(rank_of_target "$target")" ] && own=$(rank_of_target "$target")
        for other in $linked; do
            rank=$(rank_of_target "$other")
            if [ -n "$rank" ] && [ "$rank" -gt "$own" ]; then
                links_upward+=("$lists: $target links $other")
            fi
        done
    done < <(tr '\n' ' ' <"$lists" | grep -oE 'target_link_libraries\([^)]*\)' |
        sed -E 's/target_link_libraries\(//; s/\)$//; s/\b(PUBLIC|PRIVATE|INTERFACE)\b//g')
done < <(git ls-files common platform src servers cli | grep -E 'CMakeLists\.txt$')
check "no CMake target links a target of a layer above its own" test ${#links_upward[@]} -eq 0
[ ${#links_upward[@]} -eq 0 ] || printf '  %s\n' "${links_upward[@]}"

summary
