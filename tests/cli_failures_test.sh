#!/usr/bin/env bash
# Failures in words: for each step that can fail, the message names what failed and the file,
# program or value involved, gives the meaning of the library's error with its code, module and
# line, and the system's reason read from the file involved; never a bare or a zero code. The
# same failure with --json is one {"error": {...}} object on stdout and nothing of the command's
# own on stderr (a program it runs may print there).
set -uo pipefail
cli=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
. "${VARN_SOURCE_DIR:?}/tests/support/shell_check.sh"
make_work
export LD_PRELOAD=${NSS_WRAPPER_LIBRARY:?} NSS_WRAPPER_PASSWD=$work/passwd NSS_WRAPPER_GROUP=$work/group
printf 'clerk:x:501:100::/share/homes/clerk:/bin/false\n' >"$work/passwd"
printf 'users:x:100:clerk\n' >"$work/group"

# A fresh root with every directory the commands use, and a few files.
fresh_root() {
    rm -rf "$work/root"
    mkdir -p "$work/root"/{etc/varn,etc/init.d,run,usr/varn/etc,usr/varn/bin,share/public}
    printf 'userHomeEnable="yes"\n' >"$work/root/etc/varninfo.conf"
    printf '[public]\npath=%s/share/public\n' "$work/root" >"$work/root/etc/varn/shares.conf"
}

# Rows: SETUP (run in the root) | ARGS | STATUS | MESSAGE (ROOT for the root, N for a source
# line, \n between lines)
while IFS='|' read -r setup args status expected; do
    [ -z "$args" ] && continue
    expected=$(printf '%b' "$expected")
    fresh_root
    (cd "$work/root" && eval "$setup")
    # shellcheck disable=SC2086
    out=$("$cli" --root "$work/root" $args 2>&1)
    rc=$?
    shown=$(sed -e "s|$work/root|ROOT|g" -e 's/\(at [a-z_]*\):[0-9]*)/\1:N)/g' <<<"$out")
    check_eq "varnftp $args after '$setup': status and message" \
        "$(printf 'status %s\n%s' "$status" "$expected")" "$(printf 'status %s\n%s' "$rc" "$shown")" ||
        continue
    # No code without its words, no zero code.
    check_no_match "varnftp $args: a code without words" '0x0000|(^|[^a-z] )\(error 0x' "$out"
    # The same failure as JSON.
    fresh_root
    (cd "$work/root" && eval "$setup")
    # shellcheck disable=SC2086
    json=$("$cli" --root "$work/root" --json $args 2>"$work/stderr")
    summary=$(jq -c '.error | [.status, (.code | type), (."code-text" | type), (.module | type), (."source-line" | type), (.message | type)]' <<<"$json" 2>&1)
    check_eq "varnftp --json $args: the error object" \
        "[$status,\"number\",\"string\",\"string\",\"number\",\"string\"]" "$summary"
    check_no_match "varnftp --json $args: nothing of its own on stderr" '^varnftp' \
        "$(cat "$work/stderr")"
done <<'ROWS'
rm -r run|ftp set port=2121|1|varnftp: ftp set: cannot take the settings-file lock ROOT/run/varn/varninfo.lock: a file could not be opened or created (error 0x0900 at varncore_lock:N); ROOT/run: No such file or directory; nothing was written
rm etc/varninfo.conf; mkdir etc/varninfo.conf|ftp show|1|varnftp: ftp show: cannot read the FTP settings from ROOT/etc/varninfo.conf: a file could not be read (error 0x0A00 at varncore_settings:N); ROOT/etc/varninfo.conf: Is a directory
rm etc/varninfo.conf; mkdir etc/varninfo.conf|ftp fips|1|varnftp: ftp fips: cannot read ftp_enable_fips from ROOT/etc/varninfo.conf: a file could not be read (error 0x0A00 at varncore_settings:N); ROOT/etc/varninfo.conf: Is a directory
rm -r etc|ftp utf8 on|1|varnftp: ftp utf8: cannot write ftp_use_utf8 to ROOT/etc/varninfo.conf: a file could not be opened or created (error 0x0900 at varncore_settings:N); ROOT/etc: No such file or directory
rm -r etc|ftp timeout 60|1|varnftp: ftp timeout: cannot write ftptimeout to ROOT/etc/varninfo.conf: a file could not be opened or created (error 0x0900 at varncore_settings:N); ROOT/etc: No such file or directory
rm etc/varn/shares.conf; mkdir etc/varn/shares.conf|ftp shares|1|varnftp: ftp shares: cannot list the shares of ROOT/etc/varn/shares.conf: a file could not be read (error 0x0A00 at varnsdk_share:N); ROOT/etc/varn/shares.conf: Is a directory
rm etc/varninfo.conf; mkdir etc/varninfo.conf|sftp show|1|varnftp: sftp show: cannot read the SFTP settings from ROOT/etc/varninfo.conf: a file could not be read (error 0x0A00 at varncore_settings:N); ROOT/etc/varninfo.conf: Is a directory
:|sftp reload|1|varnftp: sftp reload: cannot make the SSH daemon reload its SFTP settings: ROOT/usr/varn/bin/varnsshdutils --hup sftpd failed: a program could not be run or did not succeed (error 0x2C00 at varncore_exec:N); ROOT/usr/varn/bin/varnsshdutils: No such file or directory; its own message, if any, is above
printf '#!/bin/sh\nexit 0\n' >usr/varn/bin/varnsshdutils; chmod 644 usr/varn/bin/varnsshdutils|sftp reload|1|varnftp: sftp reload: cannot make the SSH daemon reload its SFTP settings: ROOT/usr/varn/bin/varnsshdutils --hup sftpd failed: a program could not be run or did not succeed (error 0x2C00 at varncore_exec:N); ROOT/usr/varn/bin/varnsshdutils: Permission denied; its own message, if any, is above
printf '#!/bin/sh\necho "no daemon" >&2\nexit 1\n' >usr/varn/bin/varnsshdutils; chmod 755 usr/varn/bin/varnsshdutils|sftp reload|1|no daemon\nvarnftp: sftp reload: cannot make the SSH daemon reload its SFTP settings: ROOT/usr/varn/bin/varnsshdutils --hup sftpd failed: a program could not be run or did not succeed (error 0x2C00 at varncore_exec:N); its own message, if any, is above
rm -r usr|chroot add clerk|1|varnftp: chroot add: cannot save the chroot rules to ROOT/usr/varn/etc/ftpchrootrule.conf: a file could not be opened or created (error 0x0900 at ftp_chroot_rule_save:N); ROOT/usr: No such file or directory; the rules were not changed
mkdir usr/varn/etc/ftpchrootrule.conf|chroot list|1|varnftp: chroot list: cannot read the chroot rules from ROOT/usr/varn/etc/ftpchrootrule.conf: a file could not be read (error 0x0A00 at varncore_files:N); ROOT/usr/varn/etc/ftpchrootrule.conf: Is a directory
mkdir usr/varn/etc/ftpchrootrule.conf|chroot confine user clerk /public|1|varnftp: chroot confine: cannot read the chroot rules from ROOT/usr/varn/etc/ftpchrootrule.conf: a file could not be read (error 0x0A00 at varncore_files:N); ROOT/usr/varn/etc/ftpchrootrule.conf: Is a directory
rm etc/varn/shares.conf; mkdir etc/varn/shares.conf|chroot confine user clerk /public|1|varnftp: chroot confine: cannot look up the share 'public': a file could not be read (error 0x0A00 at varnsdk_share:N); ROOT/etc/varn/shares.conf: Is a directory
printf 'tftp="1"\n' >etc/varn/services.conf|tftp start|1|varnftp: tftp start: cannot start the TFTP server: ROOT/etc/init.d/tftp start failed: a program could not be run or did not succeed (error 0x2C00 at varncore_services:N); ROOT/etc/init.d/tftp: No such file or directory; its own message, if any, is above
printf '#!/bin/sh\necho "tftp: cannot stop" >&2\nexit 1\n' >etc/init.d/tftp; chmod 755 etc/init.d/tftp|tftp stop|1|tftp: cannot stop\nvarnftp: tftp stop: cannot stop the TFTP server: ROOT/etc/init.d/tftp stop failed: a program could not be run or did not succeed (error 0x2C00 at varncore_services:N); its own message, if any, is above
rm -r run|tftp set timeout=5|1|varnftp: tftp set: cannot take the settings-file lock ROOT/run/varn/varninfo.lock: a file could not be opened or created (error 0x0900 at varncore_lock:N); ROOT/run: No such file or directory; nothing was written
mkdir etc/opentftp.ini|tftp show|1|varnftp: tftp show: cannot read the TFTP settings from ROOT/etc/varninfo.conf and ROOT/etc/opentftp.ini: a file could not be read (error 0x0A00 at varncore_ini:N); ROOT/etc/opentftp.ini: Is a directory
mkdir usr/varn/etc/ftpchrootrule.conf|chroot who|1|varnftp: chroot who: cannot read the chroot rules: a file could not be read (error 0x0A00 at varncore_files:N); ROOT/usr/varn/etc/ftpchrootrule.conf: Is a directory
mkdir usr/varn/etc/ftpchrootrule.conf|chroot path clerk|1|varnftp: chroot path: cannot read the chroot rules: a file could not be read (error 0x0A00 at varncore_files:N); ROOT/usr/varn/etc/ftpchrootrule.conf: Is a directory
mkdir usr/varn/etc/ftpchrootrule.conf|chroot users|1|varnftp: chroot users: cannot list the users confined to their home directory: a step it depends on failed (error 0x2A00 at ftp_chroot_user_enum:N); ROOT/usr/varn/etc/ftpchrootrule.conf: Is a directory
ROWS

# A directory that cannot be synced after the rename: the new content is in place, and the
# message says so rather than that nothing changed.
not_durable=(LD_PRELOAD="$LD_PRELOAD:${VARN_BUILD_DIR:?}/tests/libvarntest_failing_dir_sync.so"
    VARNTEST_FAIL_DIR_SYNC=1)
while IFS='|' read -r args file line; do
    [ -z "$args" ] && continue
    fresh_root
    # shellcheck disable=SC2086
    out=$(env "${not_durable[@]}" "$cli" --root "$work/root" $args 2>&1)
    check_eq "varnftp $args with a failing directory sync: status" 1 "$?"
    check_match "varnftp $args: the new content is said to be in place" \
        'the new content is in place but may not survive a power loss \(its directory could not be synced\)$' "$out"
    check_match "varnftp $args: error 0x2F00" '\(error 0x2F00 at ' "$out"
    check_no_match "varnftp $args: no claim that nothing changed" 'not changed|as they were|nothing was written' "$out"
    check_match "varnftp $args: the new content is there" "$line" "$(cat "$work/root/$file")"
done <<'ROWS'
chroot add clerk|usr/varn/etc/ftpchrootrule.conf|^user:501:/home$
ftp set port=2200|etc/varninfo.conf|^ftpport="2200"$
accounts set user-homes=off|etc/varninfo.conf|^userHomeEnable="no"$
tftp set timeout=9|etc/opentftp.ini|^timeout=9$
ROWS
fresh_root
out=$(env "${not_durable[@]}" "$cli" --root "$work/root" share add office "$work/root/share/public" 2>&1)
check_eq "share add with a failing directory sync: status" 1 "$?"
check_match "share add: the new registry is in place" \
    'the new registry is in place but may not survive a power loss' "$out"

# A read-only file system is said to be one, not a lock that could not be had.
fresh_root
# shellcheck disable=SC2016 # the inner shell expands its own arguments
out=$(unshare --mount sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" &&
    exec "$2" --root "$3" chroot add clerk' sh "$work/root/usr/varn/etc" "$cli" "$work/root" 2>&1)
check_eq "chroot add on a read-only file system: status" 1 "$?"
shown=$(sed -e "s|$work/root|ROOT|g" -e 's/\(at [a-z_]*\):[0-9]*)/\1:N)/g' <<<"$out")
check_eq "chroot add on a read-only file system: message" \
    "varnftp: chroot add: cannot save the chroot rules to ROOT/usr/varn/etc/ftpchrootrule.conf: a file could not be opened or created (error 0x0900 at ftp_chroot_rule_save:N); ROOT/usr/varn/etc: Read-only file system; the rules were not changed" \
    "$shown"

summary
