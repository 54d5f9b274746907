#!/usr/bin/env bash
# libvarnftp.so.5 keeps the ABI of its committed baseline (abi/libvarnftp.so.5.abi): abidiff
# fails on any incompatible change to the exported functions or the records they take.
# Regenerate the baseline only for a new soname: scripts/abi-baseline.
set -uo pipefail
build=${VARN_BUILD_DIR:?}
src=${VARN_SOURCE_DIR:?}
. "$src/tests/support/shell_check.sh"
lib=$build/src/libvarnftp.so.5
baseline=$src/abi/libvarnftp.so.5.abi
make_work

# abidiff's status is a bit set: 1 error, 2 usage, 4 ABI change, 8 incompatible change.
abidiff --headers-dir2 "$src/include" --headers-dir2 "$src/platform" "$baseline" "$lib" > "$work/diff"
status=$?
check "incompatible ABI change (abidiff status $status): $(cat "$work/diff")" \
    test $((status & 11)) -eq 0

# The check itself must catch a break: a baseline that names a function the library lost.
sed 's/VARNFTPConfGet/VARNFTPConfGetGone/g' "$baseline" > "$work/broken.abi"
abidiff --headers-dir2 "$src/include" --headers-dir2 "$src/platform" "$work/broken.abi" "$lib" > /dev/null
status=$?
check "abidiff did not report a removed function (status $status)" test $((status & 8)) -ne 0
summary
