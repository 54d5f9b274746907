# Chrooted and other users, the SFTP view of the settings, and an SFTP reload that writes the
# SSH daemon's SFTP fragment.
chapter "Chrooted users and SFTP"
say "SFTP confines the users that a home rule confines (chroot users); chroot others lists the" \
    "rest, by account type, name and domain."
varnftp chroot add 'OFFICE\clerk' clerk@corp.example
varnftp chroot users
varnftp chroot others
varnftp chroot users --type domain --domain OFFICE
varnftp chroot others --type local,domain --match O
varnftp --json chroot users --type ldap

say "SFTP takes the user chroot switch from the FTP settings; its port and its enabled state" \
    "are the SSH settings', which no varnftp command writes: the demo sets them as the" \
    "appliance's SSH page would."
append 'sftpPort="2222"' "$DEMO_ROOT/etc/varninfo.conf"
append 'sftp="1"' "$DEMO_ROOT/etc/varn/services.conf"
varnftp sftp show
varnftp sftp chrooted 'office\CLERK'
varnftp sftp chrooted backup
say "SFTP is alive while it is enabled and the SSH daemon runs; the question's answer is the" \
    "exit status (0 yes, 1 no):"
varnftp sftp alive
say "chroot who shows FTP and SFTP side by side. The SSH daemon confines a user only to a" \
    "home owned by root along its whole path; the demo's homes (/share/homes/...) exist only in" \
    "its account files, so SFTP would refuse these users rather than let them in unconfined:"
varnftp chroot who clerk 'OFFICE\clerk' backup

say "The platform's SSH utility goes where the library runs it. It writes the SSH daemon's SFTP" \
    "fragment, checked first by the daemon's own program against its main configuration" \
    "(which the demo gives a host key and includes the fragment). No daemon runs here, so the" \
    "fragment waits for its next start (the SFTP login step runs a real one)."
# The platform runs its programs in a fixed environment (PATH and locale), so the demo's
# nss_wrapper accounts do not reach varnsshdutils by themselves: a wrapper hands them over, as
# the NSS configuration of a real system would.
run cp "$build/servers/sshd/varnsshdutils" demo-root/usr/varn/bin/varnsshdutils.bin
cat >"$DEMO_ROOT/usr/varn/bin/varnsshdutils" <<WRAPPER
#!/bin/sh
# The demo's accounts for varnsshdutils, which the platform runs without the caller's environment.
export LD_PRELOAD='$LD_PRELOAD' NSS_WRAPPER_PASSWD='$NSS_WRAPPER_PASSWD' NSS_WRAPPER_GROUP='$NSS_WRAPPER_GROUP'
exec '$DEMO_ROOT/usr/varn/bin/varnsshdutils.bin' "\$@"
WRAPPER
chmod 0755 "$DEMO_ROOT/usr/varn/bin/varnsshdutils"
env -u LD_PRELOAD ssh-keygen -q -t ed25519 -N '' -f "$DEMO_ROOT/etc/ssh/host_key"
cat >"$DEMO_ROOT/etc/ssh/sshd_config" <<CONFIG
Include $DEMO_ROOT/etc/ssh/sshd_config.d/*.conf
HostKey $DEMO_ROOT/etc/ssh/host_key
PidFile $DEMO_ROOT/run/sshd.pid
Subsystem sftp internal-sftp
CONFIG
if [ "$(id -u)" -ne 0 ]; then
    say "(the reload checks its fragment in a mount namespace of its own, which needs root)"
fi
say "The platform runs its programs without the caller's environment, so the demo's accounts" \
    "reach varnsshdutils through a two-line wrapper (demo-root/usr/varn/bin/varnsshdutils). It" \
    "refuses, and names, the users whose homes the SSH daemon would not accept as a chroot:"
varnftp sftp reload
if [ -e "$DEMO_ROOT/etc/ssh/sshd_config.d/varn-sftp.conf" ]; then
    run cat demo-root/etc/ssh/sshd_config.d/varn-sftp.conf
else
    say "(the fragment was not written)"
fi
