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
check format-json 0 '"line": "user:7:/x"' -- --json rule format user 7 /x
check format-json-id 0 '"id": 7,' -- --json rule format user 7 /x
check format-bad-kind 2 'KIND' -- rule format owner 501 /home
check format-bad-id 2 "ID must be a whole number from 0 to 4294967295, not '-5'" -- rule format user -5 /home
check format-leading-zero 2 "ID must be written without leading zeros, as 501 \\(not '0501'\\)" -- rule format user 0501 /home
check format-dotdot 2 "the rule would confine nobody: its target '/home/../etc' has a \\.\\. segment" -- rule format user 5 /home/../etc
check format-relative 2 "does not start with /" -- rule format user 5 home
check format-short 2 "shorter than two characters" -- rule format user 5 /
check format-control 2 "holds control characters" -- rule format user 5 $'/home\tx'
check parse 0 'group +100 +/public/in:box' -- rule parse group:100:/public/in:box
check parse-json 0 '"id": 501' -- --json rule parse user:501:/home
check parse-bad-id 1 "^varnftp: rule parse: 'user:12ab:/home' is not a rule: its id '12ab' is not a plain decimal number below 2\\^32 \\[a step it depends on failed \\(error 0x2A00 at ftp_chroot_rule_parse:[0-9]+\\)\\]$" -- rule parse user:12ab:/home
check parse-short 1 "does not have the three fields kind:id:target \\[an argument is missing, malformed or out of range \\(error 0x0D00 at ftp_chroot_rule_parse:[0-9]+\\)\\]" -- rule parse user:5
check parse-odd-kind 0 "the kind 'User' is neither user nor group: the library reads the line as a group rule" -- rule parse User:5:/x
check parse-odd-kind-json 0 '"kind": "group"' -- --json rule parse User:5:/x
check name 0 'user +clerk +/home' -- rule name user:501:/home
check name-group-json 0 '"name": "users"' -- --json rule name group:100:/pub
check name-gone 1 "no user has the uid 999 of 'user:999:/home': a step it depends on failed \\(error 0x2A00 at ftp_chroot_rule_parse:[0-9]+\\)" -- rule name user:999:/home
check name-not-a-rule 1 "'nonsense' is not a rule: it does not have the three fields" -- rule name nonsense
check no-command 2 'a command is required; rule commands: format, parse, name' -- rule
check help 0 'format' -- rule --help
check help-command 0 'Usage: varnftp rule format' -- help rule format
check version 0 '^varnftp 5\.0\.0$' -- --version

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
