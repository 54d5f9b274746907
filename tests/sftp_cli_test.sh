#!/usr/bin/env bash
# varnftp chroot users / chroot others and the sftp group, against a temporary root with
# accounts from nss_wrapper: output, --json fields, exit statuses, and a reload that writes
# the SSH daemon's fragment (the same for every account) and refuses a PAM service without
# the session module.
set -uo pipefail
. "${VARN_SOURCE_DIR:?}/tests/support/shell_check.sh"
cli=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
sshdutils=$VARN_BUILD_DIR/servers/sshd/varnsshdutils
. "${VARN_SOURCE_DIR:?}/tests/support/shell_check.sh"
# The liveness query looks for processes named sshd: the host's own daemon would answer.
private_pids "$@"
make_root
daemon_pid=
at_exit '[ -z "$daemon_pid" ] || kill -9 "$daemon_pid" 2>/dev/null'
mkdir -p "$root"/{etc/ssh/sshd_config.d,daemon}
use_accounts 'clerk:x:501:100::/share/homes/clerk:/bin/false
backup:x:502:100::/share/homes/backup:/bin/false
guest:x:503:65534::/share/homes/guest:/bin/false
OFFICE\clerk:x:10001:30000::/share/homes/DOMAIN=OFFICE/clerk:/bin/false
OFFICE\boss:x:10002:30000::/share/homes/DOMAIN=OFFICE/boss:/bin/false
clerk@corp.example:x:20001:40000::/share/homes/LDAP=corp.example/clerk:/bin/false' \
    'users:x:100:clerk,backup'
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
run() { "$cli" --root "$root" "$@" 2>&1; echo "exit $?"; }

# -- chroot users / others: the library's narrower answer, which they say
users_note="varnftp: chroot users: these are the users with a home rule (user:UID:/home); group rules and rules to shares confine others too: varnftp chroot who tells where each account is confined"
others_note="varnftp: chroot others: these are the accounts without a home rule (user:UID:/home); a group rule or a rule to a share may still confine them: varnftp chroot who tells where each account is confined"
check_eq "chrooted users, every type" "NAME          TYPE
clerk         local
OFFICE\\clerk  domain
$users_note
exit 0" "$(run chroot users)"
check_eq "chrooted users, directory service alone" "NAME                TYPE
clerk@corp.example  ldap
$users_note
exit 0" "$(run chroot users --type ldap)"
check_eq "chrooted users, json" '{
  "users": [
    {
      "name": "OFFICE\\clerk",
      "type": "domain"
    }
  ]
}
exit 0' "$(run --json chroot users --type domain --match CLE --domain OFFICE)"
check_eq "chrooted users, domain filter is exact" "NAME  TYPE
$users_note
exit 0" "$(run chroot users --type domain --domain office)"
check_eq "other users: no guest, no chrooted" "NAME         TYPE
backup       local
OFFICE\\boss  domain
$others_note
exit 0" "$(run chroot others)"
check_eq "other users by substring" "NAME    TYPE
backup  local
$others_note
exit 0" "$(run chroot others --type local,ldap --match ACK)"
check_eq "unknown type" "varnftp: chroot others: --type takes a comma-separated list of local, domain and ldap: 'local,nis'
exit 2" "$(run chroot others --type local,nis)"
check_eq "empty type" "varnftp: chroot users: --type takes a comma-separated list of local, domain and ldap: ''
exit 2" "$(run chroot users --type '')"

# -- sftp show / chrooted / alive
check_eq "show" "SETTING           VALUE
enabled           no
port              2222
user-chroot       yes
anonymous-login   no
anonymous-chroot  no
xfer-log          no
anonymous-root    /share/public
chrooted-users    clerk, OFFICE\\clerk
varnftp: sftp show: chrooted-users are the users with a home rule (user:UID:/home); group rules and rules to shares confine others too: varnftp chroot who tells where each account is confined
exit 0" "$(run sftp show)"
check_eq "show, json" '{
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
check_eq "chrooted, any case" "office\\CLERK has a home rule: confined to the home directory
exit 0" "$(run sftp chrooted 'office\CLERK')"
check_eq "not chrooted: the predicate is false" '{
  "chrooted": false,
  "user": "backup"
}
exit 1' "$(run --json sftp chrooted backup)"
check_eq "chrooted needs a user" "exit 2" "$(run sftp chrooted 2>/dev/null | tail -n 1)"
check_eq "not alive while disabled: the predicate is false" "SFTP is not alive
exit 1" "$(run sftp alive)"

# -- sftp reload: without the command, then with it
check_eq "reload without the command" "exit 1" "$(run sftp reload | tail -n 1)"
check_eq "reload failure in words" "varnftp: sftp reload: cannot make the SSH daemon reload its SFTP settings: $root/usr/varn/bin/varnsshdutils --hup sftpd failed: a program could not be run or did not succeed (error 0x2C00 at varncore_exec:LINE); $root/usr/varn/bin/varnsshdutils: No such file or directory; its own message, if any, is above" \
    "$(run sftp reload | head -n 1 | sed 's/varncore_exec:[0-9]*/varncore_exec:LINE/')"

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
# A process named sshd for the liveness query, and the reload runs the daemon's own program:
# other builds' tests on this machine may look for processes named sshd, so this one takes
# their turn at the name (tests/sftp_test_process.h), waiting a bounded time.
exec 9>/tmp/varnftp-test-sshd-name.lock
flock -w 100 9 || fail "another test on this machine held the turn at the process name sshd for 100 s"
cp /bin/sleep "$root/daemon/sshd"
"$root/daemon/sshd" 300 &
daemon_pid=$!
for _ in $(seq 100); do
    [ "$(cat "/proc/$daemon_pid/comm" 2>/dev/null)" == sshd ] && break
    sleep 0.02
done
echo "$daemon_pid" >"$root/run/sshd.pid"
check_eq "alive" '{
  "alive": true
}
exit 0' "$(run --json sftp alive)"
kill -9 "$daemon_pid"
wait "$daemon_pid" 2>/dev/null
daemon_pid=
rm -f "$root/run/sshd.pid"

# The reload checks the new fragment with the daemon's own program in a private mount
# namespace, which needs root. No daemon runs: the fragment is written for its next start.
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the reload checks its fragment in a mount namespace of its own, as root"
else
    env -u LD_PRELOAD ssh-keygen -q -t ed25519 -N '' -f "$root/host_key"
    cat >"$root/etc/ssh/sshd_config" <<CONFIG
Include $root/etc/ssh/sshd_config.d/*.conf
HostKey $root/host_key
ListenAddress 127.0.0.1
PidFile $root/run/sshd.pid
UsePAM yes
Subsystem sftp internal-sftp
CONFIG
    mkdir -p "$root/etc/pam.d"
    printf 'account required pam_permit.so\nsession required pam_varnsftp.so\n' >"$root/etc/pam.d/sshd"
    check_eq "reload" "varnsshdutils: sshd is not running (no $root/run/sshd.pid); it reads the new settings when it starts
SFTP settings reloaded
exit 0" "$(run sftp reload)"
    # The daemon's program needs /run/sshd, which exists only while the daemon's service runs:
    # the check brings its own whether the directory is there (above, the suite's fresh /run
    # has none) or not.
    check_eq "reload where /run/sshd exists" "exit 0" \
        "$(unshare --mount --propagation private sh -c 'mount -t tmpfs none /run && mkdir /run/sshd && "$@"' sh \
            "$cli" --root "$root" sftp reload >/dev/null 2>&1; echo "exit $?")"
    fragment=$(grep -v '^#' "$root/etc/ssh/sshd_config.d/varn-sftp.conf" | grep -v '^$')
    # Nothing of any account: the port, and the root the session module prepares at each login.
    check_eq "the fragment" "Port 2222
Match all
	ChrootDirectory $root/run/varn/sshd/session/root" "$fragment"
    record=$root/var/lib/varn/sshd/checked-config
    check "the reload records what it checked, root's alone" test "$(stat -c %a "$record")" = 600
    printf 'session required pam_permit.so\n' >"$root/etc/pam.d/sshd"
    check_eq "a PAM service without the session module" "varnftp: sftp reload: cannot make the SSH daemon reload its SFTP settings: $root/usr/varn/bin/varnsshdutils --hup sftpd failed" \
        "$(run sftp reload | grep -o '^varnftp: sftp reload: .* failed')"
    check "a failed check leaves no record" test ! -e "$record"
    printf 'account required pam_permit.so\nsession required pam_varnsftp.so\n' >"$root/etc/pam.d/sshd"

    # sftp set stores nothing when the daemon's side fails: a port the main configuration
    # gives no listen address (its listen address has a port of its own).
    cp "$root/etc/ssh/sshd_config" "$root/sshd_config.lab"
    sed -i 's/^ListenAddress 127.0.0.1$/ListenAddress 127.0.0.1:2222/' "$root/etc/ssh/sshd_config"
    services_before=$(cat "$root/etc/varn/services.conf")
    settings_before=$(cat "$root/etc/varninfo.conf")
    said=$(run sftp set port=2300 enabled=off)
    check_match "a port the daemon would not listen on" "gives it no listen address on the SFTP port 2300" "$said"
    check_match "nothing was changed" "^varnftp: sftp set: .*; nothing was changed$" "$(grep '^varnftp: sftp set' <<<"$said")"
    check_eq "the settings are as before" "$settings_before" "$(cat "$root/etc/varninfo.conf")"
    check_eq "the run key is as before" "$services_before" "$(cat "$root/etc/varn/services.conf")"
    check "the old port is checked again and recorded" test -e "$record"
    cp "$root/sshd_config.lab" "$root/etc/ssh/sshd_config"

    # Debian's own main configuration serves SFTP with a program, which no confined root can
    # run, and its Subsystem line comes after the Include (the daemon refuses a second one):
    # enabling SFTP is refused with the edit to make, and nothing is stored. After the edit,
    # the command alone enables it.
    if [ -f /usr/share/openssh/sshd_config ]; then
        cp /usr/share/openssh/sshd_config "$root/etc/ssh/sshd_config"
    else
        printf '%s\n' 'Include /etc/ssh/sshd_config.d/*.conf' 'KbdInteractiveAuthentication no' \
            'UsePAM yes' 'X11Forwarding yes' 'PrintMotd no' 'AcceptEnv LANG LC_*' \
            "$(printf 'Subsystem\tsftp\t/usr/lib/openssh/sftp-server')" >"$root/etc/ssh/sshd_config"
    fi
    sed -i "s|^Include /etc/ssh/sshd_config.d/\*.conf$|Include $root/etc/ssh/sshd_config.d/*.conf|" \
        "$root/etc/ssh/sshd_config"
    printf 'HostKey %s\nListenAddress 127.0.0.1\nPidFile %s\n' "$root/host_key" "$root/run/sshd.pid" \
        >>"$root/etc/ssh/sshd_config"
    line=$(grep -n '^Subsystem' "$root/etc/ssh/sshd_config" | cut -d: -f1)
    printf 'sftp="2"\n' >"$root/etc/varn/services.conf"
    settings_before=$(cat "$root/etc/varninfo.conf")
    said=$(run sftp set enabled=on)
    check_match "Debian's sshd_config: the edit to make" "replace line $line of $root/etc/ssh/sshd_config, 'Subsystem sftp /usr/lib/openssh/sftp-server', with 'Subsystem sftp internal-sftp'" "$said"
    check_match "Debian's sshd_config: refused" "^exit 1$" "$(tail -n 1 <<<"$said")"
    check_eq "Debian's sshd_config: SFTP stays disabled" 'sftp="2"' "$(cat "$root/etc/varn/services.conf")"
    check_eq "Debian's sshd_config: the settings stay" "$settings_before" "$(cat "$root/etc/varninfo.conf")"
    check "Debian's sshd_config: no record" test ! -e "$record"
    sed -i "${line}s/.*/Subsystem sftp internal-sftp/" "$root/etc/ssh/sshd_config"
    check_eq "the edit made: enabled" "varnsshdutils: sshd is not running (no $root/run/sshd.pid); it reads the new settings when it starts
enabled: no -> yes
exit 0" "$(run sftp set enabled=on)"
    check_eq "the edit made: the run key" 'sftp="1"' "$(cat "$root/etc/varn/services.conf")"
    check "the edit made: recorded" test -e "$record"
fi
exec 9>&-

# -- a rule edit needs no reload, whatever the name: every login is decided when it comes
printf 'odd,name:x:530:100::/share/homes/odd:/bin/false\n' >>"$root/nss/passwd"
check_eq "chroot add of any name" "Added rule 1 'user:530:/home' (user odd,name)
exit 0" "$(run chroot add 'odd,name')"

summary
