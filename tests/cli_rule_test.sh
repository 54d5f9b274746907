#!/usr/bin/env bash
# varnftp rule: format, parse and name rule lines; exit status 0, 1 and 2.
set -uo pipefail
varnftp=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/nss"
printf 'clerk:x:501:100::/share/homes/clerk:/bin/false\n' > "$root/nss/passwd"
printf 'users:x:100:clerk\n' > "$root/nss/group"
export LD_PRELOAD=${NSS_WRAPPER_LIBRARY:?} NSS_WRAPPER_PASSWD=$root/nss/passwd NSS_WRAPPER_GROUP=$root/nss/group

passed=0 failed=0
# check NAME EXPECTED_STATUS EXPECTED_OUTPUT -- ARGS...: stdout (or stderr when failing) must match.
check() {
    local name=$1 status=$2 expected=$3
    shift 4
    local out rc
    out=$("$varnftp" --root "$root" "$@" 2>&1)
    rc=$?
    if [ "$rc" -eq "$status" ] && [[ "$out" =~ $expected ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL %s: status %d (want %d), output:\n%s\n' "$name" "$rc" "$status" "$out"
    fi
}

check format 0 '^user:501:/home$' -- rule format user 501 /home
check format-group 0 '^group:100:/public/in:box$' -- rule format group 100 /public/in:box
check format-json 0 '"rule": "user:7:/x"' -- --json rule format user 7 /x
check format-bad-kind 2 'KIND' -- rule format owner 501 /home
check format-bad-id 2 'ID must be' -- rule format user -5 /home
check parse 0 'group +100 +/public/in:box' -- rule parse group:100:/public/in:box
check parse-json 0 '"id": 501' -- --json rule parse user:501:/home
check parse-bad-id 1 '^varnftp: rule parse failed: error 0x2A00 \(ftp_chroot_rule_parse:[0-9]+\)$' -- rule parse user:12ab:/home
check parse-short 1 'error 0x0D00 \(ftp_chroot_rule_parse' -- rule parse user:5
check name 0 'user +clerk +/home' -- rule name user:501:/home
check name-group-json 0 '"name": "users"' -- --json rule name group:100:/pub
check name-gone 1 'error 0x2A00' -- rule name user:999:/home
check no-command 2 '' -- rule
check help 0 'format' -- rule --help
check version 0 '^varnftp 5\.0\.0$' -- --version

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
