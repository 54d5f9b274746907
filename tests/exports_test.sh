#!/usr/bin/env bash
# libvarnftp.so.5 exports exactly the functions of its public interface.
set -euo pipefail
build=${VARN_BUILD_DIR:?}
src=${VARN_SOURCE_DIR:?}
lib=$build/src/libvarnftp.so.5
[ "$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')" = libvarnftp.so.5 ]
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
expected=$(sort -u "$src/tests/data/exported-symbols.txt")
if [ "$actual" != "$expected" ]; then
    echo "exported symbols differ from tests/data/exported-symbols.txt:"
    diff <(echo "$expected") <(echo "$actual") || true
    exit 1
fi
echo "1 passed, 0 failed"
