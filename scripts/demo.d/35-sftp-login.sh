# needs: varntest_private_etc
# SFTP logins against a real SSH daemon on loopback: a confined account lands in its home
# directory and cannot leave it or get a shell; an account no rule confines gets a normal
# session.
#
# The daemon authenticates real accounts, so it runs in a private mount namespace with a copy
# of /etc bound over /etc whose passwd, group and shadow are this step's own (the machine's
# accounts are never touched; the mounts vanish with the namespace, the copy with the step),
# and the homes on a private tmpfs on /mnt (the daemon accepts a chroot only along root-owned
# paths nobody else may write). All of that needs root.
echo
echo "== SFTP logins against a real SSH daemon =="
if [ "$(id -u)" -ne 0 ]; then
    echo "(skipped: the SSH daemon runs in a private mount namespace with the demo's accounts"
    echo " in a private /etc, which needs root)"
elif [ ! -x /usr/sbin/sshd ] || [ ! -x /usr/bin/sftp ]; then
    echo "(skipped: openssh-server and openssh-client are needed; see scripts/install-deps)"
else
    login_root=$DEMO_ROOT/sftp-login
    mkdir -p "$login_root"/{etc/varn,etc/ssh/sshd_config.d,usr/varn/etc,usr/varn/bin,var/lock,run,nss}
    cp "$DEMO_ROOT/usr/varn/bin/varnsshdutils" "$login_root/usr/varn/bin/varnsshdutils"
    cat >"$login_root/nss/passwd" <<'PASSWD'
root:x:0:0:root:/root:/bin/sh
sshd:x:105:65534::/run/sshd:/usr/sbin/nologin
nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin
clerk:x:501:100::/mnt/varn-demo/home/clerk:/bin/sh
backup:x:502:100::/mnt/varn-demo/home/backup:/bin/sh
PASSWD
    printf 'root:x:0:\nusers:x:100:clerk,backup\nnogroup:x:65534:\n' >"$login_root/nss/group"
    printf '%s:*:19000:0:99999:7:::\n' root clerk backup >"$login_root/nss/shadow"
    chmod 0640 "$login_root/nss/shadow"
    # A TCP port that nothing on this machine listens on.
    sftp_port=
    for port in $(shuf -i 20000-60999 -n 50); do
        if ! awk 'FNR > 1 { n = split($2, a, ":"); print a[n] }' /proc/net/tcp /proc/net/tcp6 |
            grep -qix "$(printf '%04X' "$port")"; then
            sftp_port=$port
            break
        fi
    done
    printf 'userHomeEnable="yes"\nsftpPort="%s"\n' "$sftp_port" >"$login_root/etc/varninfo.conf"
    printf 'sftp="1"\n' >"$login_root/etc/varn/services.conf"
    env -u LD_PRELOAD ssh-keygen -q -t ed25519 -N '' -f "$login_root/host_key"
    env -u LD_PRELOAD ssh-keygen -q -t ed25519 -N '' -f "$login_root/client_key"
    cat >"$login_root/etc/ssh/sshd_config" <<CONFIG
Include $login_root/etc/ssh/sshd_config.d/*.conf
HostKey $login_root/host_key
ListenAddress 127.0.0.1
PidFile $login_root/run/sshd.pid
AuthorizedKeysFile /mnt/varn-demo/keys/%U
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin no
Subsystem sftp internal-sftp
CONFIG
    printf '\n(a second demo root for the logins: %s; SFTP port %s on 127.0.0.1)\n' \
        "$login_root" "$sftp_port"

    # Everything below runs in the private mount namespace; its trap stops the daemon by its
    # pid on every way out, an interrupt included.
    VARNFTP=$VARNFTP LOGIN_ROOT=$login_root SFTP_PORT=$sftp_port \
        NSS_WRAPPER_PASSWD=$login_root/nss/passwd NSS_WRAPPER_GROUP=$login_root/nss/group \
        "$build/tests/varntest_private_etc" "$login_root/private-etc" \
        bash -s <<'NAMESPACE' || echo "(the login demo failed)"
set -u
R=$LOGIN_ROOT
sshd_pid=
stop_sshd() {
    if [ -n "$sshd_pid" ]; then
        kill -TERM "$sshd_pid" 2>/dev/null
        wait "$sshd_pid" 2>/dev/null
        sshd_pid=
    fi
}
trap stop_sshd EXIT
trap 'exit 130' INT TERM
# The private /etc's account files are this step's own (links: one file for both readers).
for file in passwd group shadow; do ln -f "$R/nss/$file" "$R/private-etc/$file"; done
mount -t tmpfs -o mode=0755 tmpfs /mnt
mkdir -p /mnt/varn-demo/home/clerk /mnt/varn-demo/home/backup /mnt/varn-demo/keys /run/sshd
echo "clerk's notes" >/mnt/varn-demo/home/clerk/notes.txt
echo "backup's list" >/mnt/varn-demo/home/backup/list.txt
for uid in 501 502; do cp "$R/client_key.pub" "/mnt/varn-demo/keys/$uid"; done
chmod 0644 /mnt/varn-demo/keys/*

show() {
    printf '\n$ varnftp %s\n' "$*"
    "$VARNFTP" --root "$R" "$@" || printf '(exit status %d)\n' "$?"
}
show chroot add clerk
show ftp set user-chroot=yes
show sftp reload
env -u LD_PRELOAD /usr/sbin/sshd -D -e -f "$R/etc/ssh/sshd_config" 2>"$R/sshd.log" &
sshd_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$SFTP_PORT") 2>/dev/null && break
    sleep 0.05
done
printf '\n(sshd started, pid %s)\n' "$sshd_pid"
show sftp reload

client=(-F /dev/null -i "$R/client_key" -o IdentitiesOnly=yes -o IdentityAgent=none
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes
    -o LogLevel=ERROR -o ConnectTimeout=10)
for user in clerk backup; do
    printf '\n$ sftp -P %s %s@127.0.0.1   # pwd; ls; cd ..; pwd\n' "$SFTP_PORT" "$user"
    printf 'pwd\nls\ncd ..\npwd\n' |
        env -u LD_PRELOAD timeout 30 sftp "${client[@]}" -b - -P "$SFTP_PORT" "$user@127.0.0.1"
    printf '\n$ ssh -p %s %s@127.0.0.1 id\n' "$SFTP_PORT" "$user"
    env -u LD_PRELOAD timeout 30 ssh "${client[@]}" -T -p "$SFTP_PORT" "$user@127.0.0.1" id \
        </dev/null || echo "(no shell: exit status $?)"
done
NAMESPACE
fi
