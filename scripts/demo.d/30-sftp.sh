# Chrooted and other users, the SFTP view of the settings, and an SFTP reload that writes the
# SSH daemon's SFTP fragment and signals the daemon (a stand-in here).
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
say "SFTP is alive while it is enabled and a process named sshd runs on this machine; the" \
    "question's answer is the exit status (0 yes, 1 no):"
varnftp sftp alive

say "The platform's SSH utility goes where the library runs it, and a stand-in daemon named" \
    "sshd (it only reports each reload) plays the SSH daemon."
run cp "$build/platform/dist/varnsshdutils/varnsshdutils" demo-root/usr/varn/bin/varnsshdutils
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
on_exit "kill -TERM $demo_sshd; wait $demo_sshd"
echo "$demo_sshd" >"$DEMO_ROOT/run/sshd.pid"
sleep 0.2
varnftp sftp alive
varnftp sftp reload
sleep 0.5
run cat demo-root/etc/ssh/sshd_config.d/varn-sftp.conf
kill -TERM "$demo_sshd" 2>/dev/null || true
wait "$demo_sshd" 2>/dev/null || true
