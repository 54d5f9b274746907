#!/usr/bin/env bash
# varnftp ftp status and tftp status exit as the LSB asks of a status (0 running, 1 dead with
# a stale pid file, 3 not running, 4 unknown), from what the control scripts answer: control
# scripts of the test's own exit with each code.
set -uo pipefail
cli=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
. "${VARN_SOURCE_DIR:?}/tests/support/shell_check.sh"
make_root
printf 'ftpd="1"\nftpd-ssl="1"\n' >"$root/etc/varn/services.conf"
: >"$root/etc/varninfo.conf"

# script NAME CODE: /etc/init.d/NAME whose status exits CODE; "none" removes it.
script() {
    if [ "$2" = none ]; then
        rm -f "$root/etc/init.d/$1"
    else
        printf '#!/bin/sh\n[ "$1" = status ] && exit %s\nexit 0\n' "$2" >"$root/etc/init.d/$1"
        chmod 0755 "$root/etc/init.d/$1"
    fi
}

# ftpd, ftpd-ssl, exit status, state: one server, running when either script says so,
# otherwise the less certain of the two answers.
while read -r plain tls status state; do
    script ftpd "$plain"
    script ftpd-ssl "$tls"
    out=$("$cli" --root "$root" ftp status 2>/dev/null)
    check_eq "ftp status exits for $plain/$tls" "$status" "$?"
    case $state in
    running) said="ftp running" ;;
    dead) said="ftp stopped (a stale pid file remains)" ;;
    stopped) said="ftp stopped" ;;
    unknown) said="ftp state unknown (see above)" ;;
    esac
    check_eq "ftp status says for $plain/$tls" "$said, enabled: plain FTP and FTP over TLS (ftpd, ftpd-ssl)" "$out"
    json=$("$cli" --root "$root" --json ftp status 2>/dev/null)
    check_eq "ftp status --json exits for $plain/$tls" "$status" "$?"
    check_eq "ftp status --json for $plain/$tls" "$state" "$(jq -r .state <<<"$json")"
    running=$([ "$state" = running ] && echo true || { [ "$state" = unknown ] && echo null || echo false; })
    check_eq "ftp status --json running for $plain/$tls" "$running" "$(jq .running <<<"$json")"
done <<'TABLE'
0 3 0 running
3 0 0 running
3 3 3 stopped
1 3 1 dead
3 4 4 unknown
4 0 0 running
none none 4 unknown
7 3 4 unknown
TABLE

while read -r code status state; do
    script tftp "$code"
    out=$("$cli" --root "$root" tftp status 2>/dev/null)
    check_eq "tftp status exits for $code" "$status" "$?"
    json=$("$cli" --root "$root" --json tftp status 2>/dev/null)
    check_eq "tftp status --json exits for $code" "$status" "$?"
    check_eq "tftp status --json for $code" "$state" "$(jq -r .state <<<"$json")"
    [ "$state" = stopped ] && check_eq "tftp status says" "tftp stopped" "$out"
done <<'TABLE'
0 0 running
1 1 dead
3 3 stopped
4 4 unknown
none 4 unknown
TABLE

summary
