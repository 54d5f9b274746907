#!/usr/bin/env bash
# libvarnftp.so.5 exports exactly the functions of its public interface.
set -uo pipefail
build=${VARN_BUILD_DIR:?}
src=${VARN_SOURCE_DIR:?}
. "$src/tests/support/shell_check.sh"
lib=$build/src/libvarnftp.so.5
check_eq "the soname" libvarnftp.so.5 \
    "$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
expected=$(sort -u "$src/tests/data/exported-symbols.txt")
check "exported symbols differ from tests/data/exported-symbols.txt:
$(diff <(echo "$expected") <(echo "$actual"))" test "$actual" = "$expected"
summary
