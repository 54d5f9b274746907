#!/usr/bin/env bash
# Every program and library of the build tree loads the build tree's libvarn* libraries, by
# its own run path, even when the packages have put libraries of the same names into the
# system's directories (as the package test does while other tests run).
set -uo pipefail
build=${VARN_BUILD_DIR:?}
build=$(cd "$build" && pwd -P)
. "${VARN_SOURCE_DIR:?}/tests/support/shell_check.sh"

checked=0
while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(libvarn[a-z]*\.so\.[0-9]*\)\]$/\1/p')
    [ -n "$needed" ] || continue
    resolved=$(env -u LD_LIBRARY_PATH -u LD_PRELOAD ldd "$file")
    for lib in $needed; do
        where=$(awk -v lib="$lib" '$1 == lib { print $3 }' <<<"$resolved")
        case $(readlink -f "$where" 2>/dev/null) in
        "$build"/*) pass ;;
        *) fail "${file#"$build"/} loads $lib from ${where:-nowhere}, not from the build tree" ;;
        esac
    done
    checked=$((checked + 1))
done < <(find "$build" -path "$build/CMakeFiles" -prune -o -type f \( -perm -u+x -o -name '*.so*' \) -print0)

check "no program or library of the build tree found" test "$checked" -gt 0
echo "$checked objects"
summary
