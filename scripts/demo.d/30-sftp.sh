# Chrooted and other users, the SFTP view of the settings, and an SFTP reload that writes the
# SSH daemon's SFTP fragment.
echo
echo "== Chrooted users and SFTP =="
varnftp chroot add 'OFFICE\clerk' clerk@corp.example
varnftp chroot users
varnftp chroot others
varnftp chroot users --type domain --domain OFFICE
varnftp chroot others --type local,domain --match O
varnftp --json chroot users --type ldap

# SFTP takes the user chroot switch from the FTP settings; its port and enabled state are the
# SSH settings' (set here as the appliance's SSH page would).
varnftp ftp set user-chroot=yes
printf 'sftpPort="2222"\n' >>"$DEMO_ROOT/etc/varninfo.conf"
printf 'sftp="1"\n' >>"$DEMO_ROOT/etc/varn/services.conf"
varnftp sftp show
varnftp sftp chrooted 'office\CLERK'
varnftp sftp chrooted backup
varnftp sftp alive

# The platform's SSH utility writes the SSH daemon's SFTP fragment, checked first by the
# daemon's own program against its main configuration (which includes the fragment). No daemon
# runs here, so the fragment waits for its next start (35-sftp-login.sh runs a real one).
cp "$top/${VARN_BUILD_DIR:-build}/platform/dist/varnsshdutils/varnsshdutils" \
    "$DEMO_ROOT/usr/varn/bin/varnsshdutils"
env -u LD_PRELOAD ssh-keygen -q -t ed25519 -N '' -f "$DEMO_ROOT/etc/ssh/host_key"
cat >"$DEMO_ROOT/etc/ssh/sshd_config" <<CONFIG
Include $DEMO_ROOT/etc/ssh/sshd_config.d/*.conf
HostKey $DEMO_ROOT/etc/ssh/host_key
PidFile $DEMO_ROOT/run/sshd.pid
Subsystem sftp internal-sftp
CONFIG
if [ "$(id -u)" -ne 0 ]; then
    echo "(the reload checks its fragment in a mount namespace of its own, which needs root)"
fi
varnftp sftp reload
echo
echo "\$ cat etc/ssh/sshd_config.d/varn-sftp.conf"
cat "$DEMO_ROOT/etc/ssh/sshd_config.d/varn-sftp.conf" 2>/dev/null || echo "(not written)"
