#!/usr/bin/env bash
# A short session with the installed packages, run by scripts/package-test inside private
# mount and network namespaces:
#
#   unshare --mount --net --propagation private bash session.sh WORK
#
# No system root is set: the command, the library, /usr/varn/bin/varnsshdutils and
# /etc/init.d/tftp are the installed ones at their real paths. What they write stays private:
# /etc and /usr/varn are overlays whose upper layers are WORK/ns/etc and WORK/ns/usr-varn, /run
# is WORK/ns/run (so WORK/ns/run/tftpd.pid names the server from outside too), and the network
# has only its own loopback, on which the TFTP server gets its default port 69. The mounts
# vanish with the namespaces.
#
# Prints one line per check; exits 1 when one failed.
set -uo pipefail

work=${1:?usage: session.sh WORK}
ns=$work/ns
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
expect_eq() { if [ "$1" = "$2" ]; then pass "$3"; else fail "$3: expected [$2], got [$1]"; fi; }
expect_match() {
    if grep -qE -- "$2" <<<"$1"; then pass "$3"; else fail "$3: [$1] does not match /$2/"; fi
}
die() {
    echo "FAIL: $*"
    exit 1
}

# ---- The private system: overlays over /etc and /usr/varn, an empty /run, loopback only ----

overlay() {
    local dir=$1 name=$2
    mkdir -p "$ns/$name" "$ns/$name.work"
    mount -t overlay "varn-$name" -o "lowerdir=$dir,upperdir=$ns/$name,workdir=$ns/$name.work" \
        "$dir" || die "cannot mount an overlay on $dir (overlayfs is needed)"
}
mkdir -p "$ns/run/lock" "$ns/run/sshd"
overlay /etc etc
overlay /usr/varn usr-varn
mount --bind "$ns/run" /run || die "cannot mount a private /run"
[ "$(readlink -f /var/lock)" = /run/lock ] || mount --bind "$ns/run/lock" /var/lock ||
    die "cannot mount a private /var/lock"
# The server resolves its address with AI_ADDRCONFIG, which wants an IPv4 address besides
# 127.0.0.1: one from the documentation range, on loopback.
if ! ip link set lo up || ! ip addr add 192.0.2.1/32 dev lo; then
    die "cannot set up the private loopback"
fi
unset VARN_SYSROOT LD_LIBRARY_PATH LD_PRELOAD

server_stop() {
    local pid
    pid=$(cat /run/tftpd.pid 2>/dev/null) || return 0
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = in.tftpd ] && kill -KILL -- "-$pid" 2>/dev/null
    return 0
}
trap server_stop EXIT

# ---- The installed pieces are the ones that run ----

expect_eq "$(command -v varnftp)" /usr/bin/varnftp "the command on PATH is the installed one"
expect_eq "$(varnftp --version)" "varnftp 5.0.0" "varnftp --version"
# The packaged files are unmodified: the program (md5sums) and the control script (conffile).
expect_eq "$(dpkg --verify varn-platform-dist 2>&1; echo "exit $?")" "exit 0" \
    "/usr/varn/bin is as packaged"
conffile_sum=$(dpkg-query -W -f='${Conffiles}' varn-platform-dist | awk '$1 == "/etc/init.d/tftp" { print $2 }')
expect_eq "$(md5sum </etc/init.d/tftp | cut -d' ' -f1)" "$conffile_sum" \
    "/etc/init.d/tftp is the packaged conffile"

# ---- Accounts, settings and rules ----

for uid in 64101 64102; do
    [ -z "$(getent passwd "$uid")" ] || die "uid $uid is taken on this machine"
done
# Their homes exist, in the session's own directory: a login is confined only to a directory
# that is there.
homes=$ns/homes
mkdir -p "$homes/varnclerk" "$homes/varnbackup"
cat >>/etc/passwd <<EOF
varnclerk:x:64101:64101::$homes/varnclerk:/bin/false
varnbackup:x:64102:64101::$homes/varnbackup:/bin/false
EOF
printf 'varnusers:x:64101:varnclerk,varnbackup\n' >>/etc/group
# The user-home switch belongs to the appliance's account settings, not to this command.
printf 'userHomeEnable="yes"\nsftpPort="2222"\n' >/etc/varninfo.conf
# The SFTP service is enabled, as on an appliance that serves it: its fragment then confines.
printf 'sftp="1"\n' >/etc/varn/services.conf

# (set prints each field's old and new value; only its messages are kept)
expect_eq "$(varnftp ftp set port=2121 user-chroot=yes 2>&1 >/dev/null; echo "exit $?")" "exit 0" \
    "ftp set"
expect_match "$(grep -x 'ftpport="2121"' /etc/varninfo.conf)" . "the port in the settings"
expect_eq "$(varnftp chroot add varnclerk >/dev/null 2>&1; echo "exit $?")" "exit 0" \
    "chroot add"
expect_eq "$(cat /usr/varn/etc/ftpchrootrule.conf)" "user:64101:/home" "the rule file"
expect_match "$(varnftp chroot path varnclerk)" "$homes/varnclerk" "chroot path"

# ---- sftp reload runs the installed varnsshdutils ----

# The SSH daemon's main configuration confines through the fragment once it serves SFTP with
# its built-in server (Debian's runs a program, which a confined root does not hold); the
# package put the session module into its PAM service.
sed -i 's|^Subsystem[[:space:]].*sftp.*|Subsystem sftp internal-sftp|' /etc/ssh/sshd_config
expect_match "$(grep -c 'pam_varnsftp.so' /etc/pam.d/sshd)" '^1$' \
    "the package put the session module into the SSH daemon's PAM service"
out=$(varnftp sftp reload 2>"$ns/reload.err"; echo "exit $?")
expect_eq "$out" "SFTP settings reloaded
exit 0" "sftp reload"
# No SSH daemon runs in the private /run: varnsshdutils says so itself.
expect_match "$(cat "$ns/reload.err")" \
    "^varnsshdutils: sshd is not running \(no /run/sshd.pid\); it reads the new settings when it starts$" \
    "the message of the installed varnsshdutils"
fragment=$(cat /etc/ssh/sshd_config.d/varn-sftp.conf 2>/dev/null)
expect_match "$fragment" "^# SFTP settings of the appliance, written by varnsshdutils" \
    "the SSH daemon's fragment, written by varnsshdutils"
expect_match "$fragment" "^Port 2222$" "the SFTP port in the fragment"
expect_match "$fragment" "ChrootDirectory /run/varn/sshd/session/root$" \
    "every login's root is the one the session module prepares"
expect_eq "$(grep -c varnclerk <<<"$fragment")" 0 "no account in the fragment"

# ---- tftp start and stop run the installed /etc/init.d/tftp ----

pxe=$ns/pxe
mkdir -p "$pxe"
printf 'boot\n' >"$pxe/pxelinux.0"
chmod 0755 "$pxe"
chmod 0644 "$pxe/pxelinux.0"
expect_eq "$(varnftp tftp set enabled=on "root=$pxe" allow-all-clients=on 2>&1 >/dev/null; echo "exit $?")" \
    "exit 0" "tftp set"
expect_eq "$(varnftp tftp start >/dev/null 2>&1; echo "exit $?")" "exit 0" "tftp start"
expect_eq "$(varnftp tftp status)" "tftp running" "tftp status after start"
pid=$(cat /run/tftpd.pid 2>/dev/null)
expect_match "$(tr '\0' ' ' <"/proc/${pid:-0}/cmdline" 2>/dev/null)" \
    "^/usr/sbin/in.tftpd --listen --address 0\.0\.0\.0:69 .*--pidfile /run/tftpd.pid .*--map-file /run/tftpd.map -- $pxe $" \
    "the server started by /etc/init.d/tftp"
expect_match "$(head -n 1 /run/tftpd.map 2>/dev/null)" "^# Generated by /etc/init.d/tftp" \
    "the filename rules of /etc/init.d/tftp"
expect_eq "$(curl -s --max-time 10 tftp://127.0.0.1/pxelinux.0)" "boot" "a download"
expect_eq "$(varnftp tftp stop >/dev/null 2>&1; echo "exit $?")" "exit 0" "tftp stop"
expect_eq "$(varnftp tftp status)" "tftp stopped" "tftp status after stop"
# Gone, or a zombie that only waits for its reaper.
state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/${pid:-0}/status" 2>/dev/null)
if [ -z "$state" ] || [ "$state" = Z ]; then pass "no server after stop"; else fail "the server still runs after stop"; fi

# ---- The maintainer scripts: an upgrade leaves the server running, a removal stops it ----

info=/var/lib/dpkg/info/varn-platform-dist
varnftp tftp start >/dev/null 2>&1 || fail "tftp start before the maintainer scripts"
pid=$(cat /run/tftpd.pid 2>/dev/null)
"$info.prerm" upgrade 5.0.0 >/dev/null 2>&1 || fail "prerm upgrade failed"
expect_eq "$(cat /run/tftpd.pid 2>/dev/null)" "$pid" "prerm upgrade leaves the server running"
expect_eq "$(varnftp tftp status)" "tftp running" "status after prerm upgrade"
"$info.prerm" remove >/dev/null 2>&1 || fail "prerm remove failed"
expect_eq "$(varnftp tftp status)" "tftp stopped" "prerm remove stops the server"

# Purge removes the platform's lock files and generated rules, keeps the administrator's data.
locks=(/etc/varninfo.conf.lock /usr/varn/etc/ftpchrootrule.conf.lock)
data=(/etc/varninfo.conf /usr/varn/etc/ftpchrootrule.conf /etc/opentftp.ini
    /etc/ssh/sshd_config.d/varn-sftp.conf)
for f in "${locks[@]}"; do [ -e "$f" ] || fail "the session left no $f to purge"; done
"$info.postrm" purge >/dev/null 2>&1 || fail "postrm purge failed"
for f in "${locks[@]}" /etc/varn/services.conf.lock /run/tftpd.map; do
    [ ! -e "$f" ] || fail "postrm purge left $f"
done
for f in "${data[@]}"; do [ -e "$f" ] || fail "postrm purge removed the administrator's $f"; done
[ -d /usr/varn/etc ] || fail "postrm purge removed /usr/varn/etc, which holds the rule file"
[ "$failures" -eq 0 ] && pass "postrm purge"

[ "$failures" -eq 0 ] || exit 1
