#!/usr/bin/env bash
# varnftp rule: format, parse and name rule lines; exit status 0, 1 and 2.
set -uo pipefail
varnftp=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
. "${VARN_SOURCE_DIR:?}/tests/support/shell_check.sh"
make_root
use_accounts 'clerk:x:501:100::/share/homes/clerk:/bin/false' 'users:x:100:clerk'

# expect NAME EXPECTED_STATUS EXPECTED_OUTPUT -- ARGS...: stdout (or stderr when failing) must match.
expect() {
    local name=$1 status=$2 expected=$3
    shift 4
    local out rc
    out=$("$varnftp" --root "$root" "$@" 2>&1)
    rc=$?
    if [ "$rc" -eq "$status" ] && [[ "$out" =~ $expected ]]; then
        pass
    else
        fail "$(printf '%s: status %d (want %d), output:\n%s' "$name" "$rc" "$status" "$out")"
    fi
}

expect format 0 '^user:501:/home$' -- rule format user 501 /home
expect format-group 0 '^group:100:/public/in:box$' -- rule format group 100 /public/in:box
expect format-json 0 '"line": "user:7:/x"' -- --json rule format user 7 /x
expect format-json-id 0 '"id": 7,' -- --json rule format user 7 /x
expect format-bad-kind 2 'KIND' -- rule format owner 501 /home
expect format-bad-id 2 "ID must be a whole number from 0 to 4294967295, not '-5'" -- rule format user -5 /home
expect format-leading-zero 2 "ID must be written without leading zeros, as 501 \\(not '0501'\\)" -- rule format user 0501 /home
expect format-dotdot 2 "the rule would confine nobody: its target '/home/../etc' has a \\.\\. segment" -- rule format user 5 /home/../etc
expect format-relative 2 "does not start with /" -- rule format user 5 home
expect format-short 2 "shorter than two characters" -- rule format user 5 /
expect format-control 2 "holds control characters" -- rule format user 5 $'/home\tx'
expect parse 0 'group +100 +/public/in:box' -- rule parse group:100:/public/in:box
expect parse-json 0 '"id": 501' -- --json rule parse user:501:/home
expect parse-bad-id 1 "^varnftp: rule parse: 'user:12ab:/home' is not a rule: its id '12ab' is not a plain decimal number below 2\\^32 \\[a step it depends on failed \\(error 0x2A00 at ftp_chroot_rule_parse:[0-9]+\\)\\]$" -- rule parse user:12ab:/home
expect parse-short 1 "does not have the three fields kind:id:target \\[an argument is missing, malformed or out of range \\(error 0x0D00 at ftp_chroot_rule_parse:[0-9]+\\)\\]" -- rule parse user:5
expect parse-odd-kind 0 "the kind 'User' is neither user nor group: the library reads the line as a group rule" -- rule parse User:5:/x
expect parse-odd-kind-json 0 '"kind": "group"' -- --json rule parse User:5:/x
expect name 0 'user +clerk +/home' -- rule name user:501:/home
expect name-group-json 0 '"name": "users"' -- --json rule name group:100:/pub
expect name-gone 1 "no user has the uid 999 of 'user:999:/home': a step it depends on failed \\(error 0x2A00 at ftp_chroot_rule_parse:[0-9]+\\)" -- rule name user:999:/home
expect name-not-a-rule 1 "'nonsense' is not a rule: it does not have the three fields" -- rule name nonsense
expect no-command 2 'a command is required; rule commands: format, parse, name' -- rule
expect help 0 'format' -- rule --help
expect help-command 0 'Usage: varnftp rule format' -- help rule format
expect version 0 '^varnftp 5\.0\.0$' -- --version

summary
