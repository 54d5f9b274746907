#!/usr/bin/env bash
# The layers point downwards only: common/ and the platform stand-ins (platform/core,
# platform/sdk) include nothing of the library (src/, include/varnftp.h) or of the command.
set -euo pipefail
src=${VARN_SOURCE_DIR:?}
cd "$src"
bad=$(grep -EHn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(varnftp\.h|chroot/|ftp/|sftp/|tftp/|cli/|\.\./)' \
    common platform/core platform/sdk platform/varncore.h platform/varnsdk.h || true)
if [ -n "$bad" ]; then
    echo "the layer below the library includes the library:"
    echo "$bad"
    exit 1
fi
[ ! -e src/common ] || { echo "src/common is back: shared helpers live in common/"; exit 1; }
echo "1 passed, 0 failed"
