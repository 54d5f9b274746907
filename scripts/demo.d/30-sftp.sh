# Chrooted and other users, the SFTP view of the settings, and an SFTP reload that writes the
# SSH daemon's SFTP fragment and signals the daemon (a stand-in here).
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

# The platform's SSH utility, and a stand-in daemon named sshd that reports each reload.
cp "$top/${VARN_BUILD_DIR:-build}/platform/dist/varnsshdutils/varnsshdutils" \
    "$DEMO_ROOT/usr/varn/bin/varnsshdutils"
mkdir -p "$DEMO_ROOT/run/demo-sshd"
cat >"$DEMO_ROOT/run/demo-sshd/sshd" <<'DAEMON'
#!/bin/sh
# Stand-in for the SSH daemon: says when it is told to reload; gone after two minutes.
trap 'echo "[sshd stand-in] SIGHUP received: configuration reloaded"' HUP
trap 'exit 0' TERM
i=0
while [ "$i" -lt 120 ]; do sleep 1 & wait $!; i=$((i + 1)); done
DAEMON
chmod 755 "$DEMO_ROOT/run/demo-sshd/sshd"
"$DEMO_ROOT/run/demo-sshd/sshd" &
demo_sshd=$!
echo "$demo_sshd" >"$DEMO_ROOT/run/sshd.pid"
sleep 0.2
varnftp sftp alive
varnftp sftp reload
sleep 0.5
echo
echo "\$ cat etc/ssh/sshd_config.d/varn-sftp.conf"
cat "$DEMO_ROOT/etc/ssh/sshd_config.d/varn-sftp.conf"
kill -TERM "$demo_sshd" 2>/dev/null || true
wait "$demo_sshd" 2>/dev/null || true
