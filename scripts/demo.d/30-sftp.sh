# shellcheck shell=bash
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
say "chroot who shows FTP and SFTP side by side: every login, over either, is confined where" \
    "the rules say at the moment of the login, or refused when that cannot be decided:"
varnftp chroot who clerk 'OFFICE\clerk' backup

say "The platform's SSH utility goes where the library runs it. It writes the SSH daemon's SFTP" \
    "fragment, which holds nothing of any account: the SFTP port, and for every login the root" \
    "that the session module pam_varnsftp prepares at the login. Before it replaces the old" \
    "one, the daemon's own program checks it against the main configuration, which must" \
    "include it first, authenticate through PAM with the module in its session stack, and" \
    "serve SFTP itself (the demo gives it a host key and all of that). No daemon runs here, so" \
    "the fragment waits for its next start (the SFTP login step runs a real one)."
run cp "$build/servers/sshd/varnsshdutils" demo-root/usr/varn/bin/varnsshdutils
env -u LD_PRELOAD ssh-keygen -q -t ed25519 -N '' -f "$DEMO_ROOT/etc/ssh/host_key"
cat >"$DEMO_ROOT/etc/ssh/sshd_config" <<CONFIG
Include $DEMO_ROOT/etc/ssh/sshd_config.d/*.conf
HostKey $DEMO_ROOT/etc/ssh/host_key
PidFile $DEMO_ROOT/run/sshd.pid
UsePAM yes
Subsystem sftp internal-sftp
CONFIG
mkdir -p "$DEMO_ROOT/etc/pam.d"
printf 'session required pam_varnsftp.so\n' >"$DEMO_ROOT/etc/pam.d/sshd"
if [ "$(id -u)" -ne 0 ]; then
    say "(the reload checks its fragment in a mount namespace of its own, which needs root)"
fi
varnftp sftp reload
if [ -e "$DEMO_ROOT/etc/ssh/sshd_config.d/varn-sftp.conf" ]; then
    run cat demo-root/etc/ssh/sshd_config.d/varn-sftp.conf
else
    say "(the fragment was not written)"
fi
