#!/usr/bin/env bash
# The administrator's prerequisites as commands: varnftp accounts (the user-home switches),
# sftp set (the service's run key and its port) and share (the shares' registry), with their
# checks, their JSON, and the bytes they leave in the files.
set -uo pipefail
cli=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
. "${VARN_SOURCE_DIR:?}/tests/support/shell_check.sh"
make_root
use_accounts "clerk:x:501:100::$root/homes/clerk:/bin/false
ftp:x:504:65534::$root/homes/ftp:/bin/false" "users:x:100:clerk"
settings=$root/etc/varninfo.conf
# Outside an SSH session unless a row says otherwise.
unset SSH_CONNECTION
registry=$root/etc/varn/shares.conf
mkdir -p "$root"/{homes/clerk,data/docs,data/team}
printf 'hostname="box"\n' >"$settings"

run() {
    out=$("$cli" --root "$root" "$@" 2>"$root/stderr")
    status=$?
    err=$(cat "$root/stderr")
}

# ---- accounts ----
run --json accounts show
check_eq "every switch off" '[false,false,false,false,false]' \
    "$(jq -c '[."user-homes", ."domain-joined", ."domain-homes", ."ldap-bound", ."ldap-homes"]' <<<"$out")"
run ftp set user-chroot=on
check_eq "user chroot needs user homes" 2 "$status"
run accounts set user-homes=on domain-homes=on
check_eq "accounts set" 0 "$status"
check_eq "what changed" "user-homes: off -> on
domain-homes: off -> on" "$out"
check_match "a home switch alone counts for nothing" "domain-homes counts only while domain-joined is on too" "$err"
check_match "written as the library reads it" '^userHomeEnable="yes"$' "$(cat "$settings")"
check_match "the other lines kept" '^hostname="box"$' "$(cat "$settings")"
run ftp set user-chroot=on
check_eq "user chroot once user homes are on" 0 "$status"
run accounts set user-homes=off
check_eq "user homes cannot go off under the user chroot switch" 2 "$status"
check_match "why" "user-homes cannot be off while the FTP user chroot switch is on" "$err"
check_match "nothing written" '^userHomeEnable="yes"$' "$(cat "$settings")"
while IFS='|' read -r args why; do
    # shellcheck disable=SC2086
    run accounts set $args
    check_eq "accounts set $args refused" 2 "$status"
    check_match "accounts set $args: why" "$why" "$err"
done <<'TABLE'
user-homes|expected NAME=on\|off
homes=on|unknown switch 'homes'
ldap-homes=maybe|ldap-homes must be on or off, not 'maybe'
ldap-bound=on ldap-bound=off|ldap-bound is given twice
TABLE

# ---- sftp set ----
calls=$root/sshdutils-calls
printf '#!/bin/sh\necho "$*" >>%s\n' "$calls" >"$root/usr/varn/bin/varnsshdutils"
chmod 0755 "$root/usr/varn/bin/varnsshdutils"
run sftp set enabled=on port=2222
check_eq "sftp set" 0 "$status"
check_eq "what changed" "enabled: no -> yes
port: 22 -> 2222" "$out"
check_match "the run key" '^sftp="1"$' "$(cat "$root/etc/varn/services.conf")"
check_match "the port" '^sftpPort="2222"$' "$(cat "$settings")"
check_eq "the daemon's settings regenerated" "--hup sftpd" "$(cat "$calls")"
run --json sftp set enabled=off
check_eq "sftp set --json" '{"enabled":false,"port":2222}' "$(jq -c . <<<"$out")"
while IFS='|' read -r args why; do
    # shellcheck disable=SC2086
    run sftp set $args
    check_eq "sftp set $args refused" 2 "$status"
    check_match "sftp set $args: why" "$why" "$err"
done <<'TABLE'
port=0|port must lie from 1 to 65535
port=022|without leading zeros
port=ssh|port must be a whole number
enabled=maybe|enabled must be on or off
user=x|unknown setting 'user'
TABLE
check_eq "refusals run nothing" 2 "$(wc -l <"$calls")"
check_match "a new port moves the whole daemon, and says so" \
    "the SSH daemon as a whole listens on port 2222: every SSH login .* not SFTP alone" \
    "$("$cli" --root "$root" sftp set port=2222 2>&1; "$cli" --root "$root" sftp set port=22 2>/dev/null; "$cli" --root "$root" sftp set port=2222 2>&1)"
# Over SSH, the port the session came in on stays unless forced.
export SSH_CONNECTION="192.0.2.9 50022 192.0.2.1 2222"
run sftp set port=2200
check_eq "moving it from under this session" 2 "$status"
check_match "why" "port=2200 moves the whole SSH daemon, not SFTP alone: every SSH login, this session's own included, would come in on port 2200 instead of 2222" "$err"
check_match "nothing written" '^sftpPort="2222"$' "$(cat "$settings")"
run sftp set port=2222 enabled=on
check_eq "the session's own port" 0 "$status"
run sftp set port=2200 --force
check_eq "forced" 0 "$status"
check_match "forced: written" '^sftpPort="2200"$' "$(cat "$settings")"
run sftp set port=2201
check_eq "no longer the session's port: moving on is not from under it" 0 "$status"
export SSH_CONNECTION="garbled"
run sftp set port=2222
check_eq "an SSH_CONNECTION without four fields tells nothing" 0 "$status"
unset SSH_CONNECTION
printf '#!/bin/sh\nexit 1\n' >"$root/usr/varn/bin/varnsshdutils"
run sftp set port=2223
check_eq "a failed regeneration" 1 "$status"
check_match "says nothing was changed" "the SSH daemon's SFTP settings could not be regenerated: .*; its own message, if any, is above; nothing was changed" "$err"
check_match "the port is put back" '^sftpPort="2222"$' "$(cat "$settings")"

# ---- share ----
run share list
check_eq "no registry" "No shares in $registry." "$out"
run share add docs "$root/data/docs" --read "clerk, ftp" --deny ghost
check_eq "share add" 0 "$status"
check_match "a name no account has is kept, with a note" "no account or group is named 'ghost' now" "$err"
check_eq "the registry" "[docs]
path=$root/data/docs
deny=ghost
read=clerk,ftp" "$(cat "$registry")"
run --json ftp shares
check_eq "the platform reads it: ftp may read" '["docs"]' "$(jq -c .shares <<<"$out")"
printf '; kept\n[team]\npath=/nowhere\nwrite=clerk\n[team]\nwrite=other\nextra=1\n' >>"$registry"
run share set team path="$root/data/team" write=ftp
check_eq "share set" 0 "$status"
check_eq "what changed" "team path: '/nowhere' -> '$root/data/team'
team write: 'clerk' -> 'ftp'" "$out"
check_eq "every other line kept, both sections edited" "[docs]
path=$root/data/docs
deny=ghost
read=clerk,ftp
; kept
[team]
write=ftp
path=$root/data/team
[team]
extra=1" "$(cat "$registry")"
run --json share list
check_eq "share list --json" '[["docs","'"$root"'/data/docs",["ghost"],["clerk","ftp"],[]],["team","'"$root"'/data/team",[],[],["ftp"]]]' \
    "$(jq -c '[.registry[] | [.name, .path, .deny, .read, .write]]' <<<"$out")"
run share set team deny=ftp
run --json ftp shares
check_eq "denied to ftp: not an FTP share" '["docs"]' "$(jq -c .shares <<<"$out")"
printf 'group:100:/team/in\n' >"$root/usr/varn/etc/ftpchrootrule.conf"
run share remove team
check_eq "a share a rule names is not removed" 2 "$status"
check_match "why" "the share 'team' is the target of rule 1" "$err"
: >"$root/usr/varn/etc/ftpchrootrule.conf"
run share remove team
check_eq "share remove" 0 "$status"
check_eq "both sections gone" "[docs]
path=$root/data/docs
deny=ghost
read=clerk,ftp
; kept" "$(cat "$registry")"
before=$(cat "$registry")
while IFS='|' read -r why args; do
    eval "run share $args"
    check_eq "share $args refused" 2 "$status"
    check_match "share $args: why" "$why" "$err"
done <<TABLE
exists already|add docs $root/data/docs
cannot be named home|add home $root/data/docs
must not hold '/'|add a/b $root/data/docs
must not start or end with a blank|add ' pad' $root/data/docs
is not a directory|add new $registry
must list account names separated by commas|add new $root/data/docs --read 'clerk,,ftp'
no such share|set nosuch read=clerk
KEY one of path, deny, read, write|set docs owner=clerk
no such share|remove nosuch
TABLE
check_eq "refusals write nothing" "$before" "$(cat "$registry")"

summary
