#!/usr/bin/env bash
# varnftp chroot users / chroot others and the sftp group, against a temporary root with
# accounts from nss_wrapper: output, --json fields, exit statuses, and a reload that writes
# the SSH daemon's fragment and signals a stand-in daemon.
set -uo pipefail
cli=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
sshdutils=$VARN_BUILD_DIR/platform/dist/varnsshdutils/varnsshdutils
root=$(mktemp -d)
daemon_pid=
cleanup() {
    [ -n "$daemon_pid" ] && kill -9 "$daemon_pid" 2>/dev/null
    rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root"/{usr/varn/etc,usr/varn/bin,etc/varn,etc/ssh/sshd_config.d,run,nss,daemon}
cat >"$root/nss/passwd" <<'EOF'
clerk:x:501:100::/share/homes/clerk:/bin/false
backup:x:502:100::/share/homes/backup:/bin/false
guest:x:503:65534::/share/homes/guest:/bin/false
OFFICE\clerk:x:10001:30000::/share/homes/DOMAIN=OFFICE/clerk:/bin/false
OFFICE\boss:x:10002:30000::/share/homes/DOMAIN=OFFICE/boss:/bin/false
clerk@corp.example:x:20001:40000::/share/homes/LDAP=corp.example/clerk:/bin/false
EOF
printf 'users:x:100:clerk,backup\n' >"$root/nss/group"
cat >"$root/etc/varninfo.conf" <<'EOF'
domainjoined="yes"
enableduserhome="yes"
ldapbinded="yes"
enableluserhome="yes"
ftpUserChroot="yes"
ftpanonymousroot="/share/public"
sftpPort="2222"
EOF
printf 'user:501:/home\nuser:10001:/home\nuser:20001:/home\nuser:502:/public\n' \
    >"$root/usr/varn/etc/ftpchrootrule.conf"
export LD_PRELOAD=${NSS_WRAPPER_LIBRARY:?} NSS_WRAPPER_PASSWD=$root/nss/passwd
export NSS_WRAPPER_GROUP=$root/nss/group

passed=0
failed=0
# check NAME EXPECTED ACTUAL
check() {
    if [ "$2" == "$3" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL %s\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3"
    fi
}
run() { "$cli" --root "$root" "$@" 2>&1; echo "exit $?"; }

# -- chroot users / others
check "chrooted users, every type" "NAME          TYPE
clerk         local
OFFICE\\clerk  domain
exit 0" "$(run chroot users)"
check "chrooted users, directory service alone" "NAME                TYPE
clerk@corp.example  ldap
exit 0" "$(run chroot users --type ldap)"
check "chrooted users, json" '{
  "users": [
    {
      "name": "OFFICE\\clerk",
      "type": "domain"
    }
  ]
}
exit 0' "$(run --json chroot users --type domain --match CLE --domain OFFICE)"
check "chrooted users, domain filter is exact" "NAME  TYPE
exit 0" "$(run chroot users --type domain --domain office)"
check "other users: no guest, no chrooted" "NAME         TYPE
backup       local
OFFICE\\boss  domain
exit 0" "$(run chroot others)"
check "other users by substring" "NAME    TYPE
backup  local
exit 0" "$(run chroot others --type local,ldap --match ACK)"
check "unknown type" "varnftp: --type takes a comma-separated list of local, domain and ldap: local,nis
exit 2" "$(run chroot others --type local,nis)"
check "empty type" "varnftp: --type takes a comma-separated list of local, domain and ldap: 
exit 2" "$(run chroot users --type '')"

# -- sftp show / chrooted / alive
check "show" "SETTING           VALUE
enabled           no
port              2222
user-chroot       yes
anonymous-login   no
anonymous-chroot  no
xfer-log          no
anonymous-root    /share/public
chrooted-users    clerk, OFFICE\\clerk
exit 0" "$(run sftp show)"
check "show, json" '{
  "anonymous-chroot": false,
  "anonymous-login": false,
  "anonymous-root": "/share/public",
  "chrooted-users": [
    "clerk",
    "OFFICE\\clerk"
  ],
  "enabled": false,
  "port": 2222,
  "user-chroot": true,
  "xfer-log": false
}
exit 0' "$(run --json sftp show)"
check "chrooted, any case" "office\\CLERK is confined to the home directory
exit 0" "$(run sftp chrooted 'office\CLERK')"
check "not chrooted" '{
  "chrooted": false,
  "user": "backup"
}
exit 0' "$(run --json sftp chrooted backup)"
check "chrooted needs a user" "exit 2" "$(run sftp chrooted 2>/dev/null | tail -n 1)"
check "not alive while disabled" "SFTP is not alive
exit 0" "$(run sftp alive)"

# -- sftp reload: without the command, then with it and a stand-in daemon named sshd
check "reload without the command" "exit 1" "$(run sftp reload | tail -n 1)"
has_error=$(run sftp reload | grep -c 'varnftp: sftp reload failed: error 0x2C00')
check "reload failure names the error" "1" "$has_error"

# The platform runs the command with a fixed environment, without nss_wrapper: a wrapper hands
# it the test's accounts, as the NSS configuration of a real system would, and the sanitizers'
# settings of an instrumented build.
cp "$sshdutils" "$root/usr/varn/bin/varnsshdutils.bin"
{
    echo '#!/bin/sh'
    for name in LD_PRELOAD NSS_WRAPPER_PASSWD NSS_WRAPPER_GROUP ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
        [ -n "${!name+set}" ] && printf "export %s='%s'\n" "$name" "${!name}"
    done
    printf "exec '%s' \"\$@\"\n" "$root/usr/varn/bin/varnsshdutils.bin"
} >"$root/usr/varn/bin/varnsshdutils"
chmod 0755 "$root/usr/varn/bin/varnsshdutils"
printf 'sftp="1"\n' >"$root/etc/varn/services.conf"
cp /bin/sleep "$root/daemon/sshd"
# Other tests look for processes named sshd: take turns with them.
exec 9>/tmp/varnftp-test-sshd-name.lock
flock 9
"$root/daemon/sshd" 300 &
daemon_pid=$!
for _ in $(seq 100); do
    [ "$(cat "/proc/$daemon_pid/comm" 2>/dev/null)" == sshd ] && break
    sleep 0.02
done
echo "$daemon_pid" >"$root/run/sshd.pid"
check "alive" '{
  "alive": true
}
exit 0' "$(run --json sftp alive)"
check "reload" "SFTP settings reloaded
exit 0" "$(run sftp reload)"
wait "$daemon_pid"
check "the daemon got SIGHUP" "$((128 + 1))" "$?"
daemon_pid=
exec 9>&-
check "the fragment" '# SFTP settings of the appliance, written by varnsshdutils from the file-transfer
# configuration. Changes made here are lost at the next reload.
Port 2222
# Users confined to their home directories, SFTP only.
Match User "clerk,OFFICE\clerk,clerk@corp.example"
	ChrootDirectory %h
	ForceCommand internal-sftp
	AllowTcpForwarding no
	X11Forwarding no
	PermitTunnel no' "$(cat "$root/etc/ssh/sshd_config.d/varn-sftp.conf")"

printf '%d passed, %d failed\n' "$passed" "$failed"
[ "$failed" -eq 0 ]
