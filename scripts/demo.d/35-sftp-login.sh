# shellcheck shell=bash
# needs: pam_varnsftp_test varntest_syslog_sink
# SFTP logins against a real SSH daemon on loopback, each decided at the login by the session
# module: an account confined to its home lands in it and can neither leave it nor run a
# command; one confined to a share anyone may write is served inside a root of its own and
# writes into the share; an account no rule confines gets a normal session with a shell; a
# rule added with varnftp counts from the next login, with no reload; a rule whose directory
# is missing refuses the login, and the system log says why. Every login is checked against
# what is announced: the step fails, and the demo exits non-zero, when one does not behave so.
#
# The daemon authenticates real accounts and confines with chroot, so everything runs in a
# private mount namespace: a copy of /etc with this step's accounts and PAM service bound over
# /etc, fresh tmpfs on /mnt (the homes and shares), /run and /dev (whose /dev/log is read by
# varntest_syslog_sink), and this step's root bound at /mnt/sys (the daemon accepts a chroot
# only along root-owned paths nobody else may write). The machine's own files are never
# touched; the mounts vanish with the namespace. All of that needs root.
# shellcheck disable=SC2154,SC2317 # top and build come from scripts/demo; functions run inside
chapter "SFTP logins against a real SSH daemon"
if [ "$(id -u)" -ne 0 ]; then
    say "(skipped: the SSH daemon runs in a private mount namespace with the demo's accounts" \
        "bound over /etc, which needs root)"
elif [ ! -x /usr/sbin/sshd ] || [ ! -x /usr/bin/sftp ]; then
    say "(skipped: openssh-server and openssh-client are needed; see scripts/install-deps)"
else
    login_root=$DEMO_ROOT/sftp-login
    mkdir -p "$login_root"/{etc/varn,etc/ssh/sshd_config.d,etc/pam.d,usr/varn/etc,usr/varn/bin}
    mkdir -p "$login_root"/{run,lib/security,keys}
    chmod 0755 "$login_root"
    cp "$build/servers/sshd/varnsshdutils" "$login_root/usr/varn/bin/varnsshdutils"
    # The tests' build of the session module takes root=DIR; installed under its own name.
    cp "$build/servers/sshd/pam_varnsftp_test.so" "$login_root/lib/security/pam_varnsftp.so"
    sftp_port=
    for port in $(shuf -i 20000-60999 -n 50); do
        if ! awk 'FNR > 1 { n = split($2, a, ":"); print a[n] }' /proc/net/tcp /proc/net/tcp6 |
            grep -qix "$(printf '%04X' "$port")"; then
            sftp_port=$port
            break
        fi
    done
    printf 'userHomeEnable="yes"\nftpUserChroot="yes"\nsftpPort="%s"\n' "$sftp_port" \
        >"$login_root/etc/varninfo.conf"
    printf 'sftp="1"\n' >"$login_root/etc/varn/services.conf"
    printf '[public]\npath=/mnt/demo/share/public\n[drop]\npath=/mnt/demo/share/drop\n' \
        >"$login_root/etc/varn/shares.conf"
    : >"$login_root/usr/varn/etc/ftpchrootrule.conf"
    env -u LD_PRELOAD ssh-keygen -q -t ed25519 -N '' -f "$login_root/keys/host_key"
    env -u LD_PRELOAD ssh-keygen -q -t ed25519 -N '' -f "$login_root/keys/client_key"
    cat >"$login_root/etc/ssh/sshd_config" <<CONFIG
Include /mnt/sys/etc/ssh/sshd_config.d/*.conf
HostKey /mnt/sys/keys/host_key
ListenAddress 127.0.0.1
PidFile /mnt/sys/run/sshd.pid
AuthorizedKeysFile /mnt/sys/keys/authorized
UsePAM yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin no
Subsystem sftp internal-sftp
CONFIG
    cp "$login_root/keys/client_key.pub" "$login_root/keys/authorized"
    chmod 0644 "$login_root/keys/authorized"
    # The daemon's PAM service: keys only, and the session module on this step's root.
    printf '%s\n' "auth required pam_permit.so" "account required pam_permit.so" \
        "session required /mnt/sys/lib/security/pam_varnsftp.so root=/mnt/sys" \
        >"$login_root/etc/pam.d/sshd"
    say "A second demo root for the logins, demo-root/sftp-login, seen as /mnt/sys inside the" \
        "namespace; the daemon listens on 127.0.0.1, port $sftp_port. Its main configuration" \
        "includes the fragment first, authenticates through PAM and serves SFTP itself, and its" \
        "PAM service runs the session module:"
    run cat "$login_root/etc/pam.d/sshd"

    sftp_login_demo() {
        set -u
        # The accounts are this namespace's own, in /etc: not the demo's nss_wrapper ones.
        unset LD_PRELOAD NSS_WRAPPER_PASSWD NSS_WRAPPER_GROUP
        local R=/mnt/sys failed=0
        sshd_pid="" sink_pid="" # for the trap, which runs when this function has returned
        stop() {
            [ -n "$sshd_pid" ] && kill -TERM "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null
            [ -n "$sink_pid" ] && kill -TERM "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null
            sshd_pid="" sink_pid=""
        }
        trap stop EXIT
        trap 'exit 130' INT TERM
        # The namespace's file systems (see the head of this step).
        mount -t tmpfs -o mode=0755 demo-mnt /mnt
        mkdir -p /mnt/sys /mnt/host-dev
        mount --bind "$login_root" /mnt/sys
        rm -rf "$R/etc-copy"
        cp -a /etc "$R/etc-copy"
        mount --bind "$R/etc-copy" /etc
        mount -t tmpfs -o mode=0755 demo-run /run
        mkdir -p /run/sshd
        mount --rbind /dev /mnt/host-dev
        mount -t tmpfs -o mode=0755,nosuid demo-dev /dev
        local entry name
        for entry in /mnt/host-dev/*; do
            name=${entry##*/}
            if [ -L "$entry" ]; then
                cp -P "$entry" "/dev/$name"
            elif [ -d "$entry" ]; then
                mkdir "/dev/$name" && mount --rbind "$entry" "/dev/$name"
            elif [ -c "$entry" ] || [ -b "$entry" ]; then
                : >"/dev/$name" && mount --bind "$entry" "/dev/$name"
            fi
        done
        "$build/tests/varntest_syslog_sink" /dev/log >"$R/syslog" &
        sink_pid=$!

        # The accounts: homes owned by their users, a share anyone may write.
        {
            echo "root:x:0:0:root:/root:/bin/sh"
            echo "sshd:x:105:65534::/run/sshd:/usr/sbin/nologin"
            echo "clerk:x:501:100::/mnt/demo/home/clerk:/bin/sh"
            echo "backup:x:502:100::/mnt/demo/home/backup:/bin/sh"
            echo "scanner:x:503:100::/mnt/demo/home/scanner:/bin/sh"
            echo "auditor:x:504:100::/mnt/demo/home/auditor:/bin/sh"
        } >/etc/passwd
        printf 'root:x:0:\nusers:x:100:\nnogroup:x:65534:\n' >/etc/group
        awk -F: '{ print $1 ":*:19000:0:99999:7:::" }' /etc/passwd >/etc/shadow
        cp "$R/etc/pam.d/sshd" /etc/pam.d/sshd
        local user
        for user in clerk backup scanner auditor; do
            mkdir -p "/mnt/demo/home/$user"
            echo "the notes of $user" >"/mnt/demo/home/$user/notes.txt"
            chown -R "$user:users" "/mnt/demo/home/$user"
        done
        mkdir -p /mnt/demo/share/public /mnt/demo/share/drop
        echo "for everyone" >/mnt/demo/share/public/welcome.txt
        chmod 0777 /mnt/demo/share/drop
        echo "scanned" >"$R/scan.pdf"

        show() {
            printf '\n$ varnftp --root %s %s\n' "$R" "$(shown "$@")"
            "$VARNFTP" --root "$R" "$@" 2>&1 || printf '(exit status %d)\n' "$?"
        }
        local client=(-F /dev/null -i "$R/keys/client_key" -o IdentitiesOnly=yes
            -o IdentityAgent=none -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
            -o BatchMode=yes -o LogLevel=ERROR -o ConnectTimeout=10)
        # login USER EXPECTED COMMANDS...: an SFTP session running the commands, shown; the
        # working directories it reports must be EXPECTED (blank-separated), or "refused".
        login() {
            local user=$1 expected=$2 output status seen
            shift 2
            printf '\n$ sftp -P %s %s@127.0.0.1   # %s\n' "$sftp_port" "$user" "$*"
            output=$(printf '%s\n' "$@" | timeout 30 sftp "${client[@]}" \
                -b - -P "$sftp_port" "$user@127.0.0.1" 2>&1)
            status=$?
            printf '%s\n' "$output" | sed 's/^/    /'
            seen=$(printf '%s\n' "$output" | sed -n 's/^Remote working directory: //p' |
                tr '\n' ' ' | sed 's/ $//')
            [ "$status" -ne 0 ] && seen=refused
            if [ "$seen" = "$expected" ]; then
                printf '    (as announced: %s)\n' "$expected"
            else
                printf '    UNEXPECTED: announced %s, got %s\n' "$expected" "$seen"
                failed=1
            fi
        }
        # command USER EXPECTED: a command over SSH; EXPECTED is "runs" or "none".
        command() {
            local user=$1 expected=$2 output seen=none
            printf '\n$ ssh -p %s %s@127.0.0.1 id\n' "$sftp_port" "$user"
            output=$(timeout 30 ssh "${client[@]}" -T -p "$sftp_port" \
                "$user@127.0.0.1" id </dev/null 2>&1)
            printf '%s\n' "$output" | sed 's/^/    /'
            grep -q "^uid=" <<<"$output" && seen=runs
            if [ "$seen" = "$expected" ]; then
                printf '    (as announced: the command %s)\n' "$([ "$seen" = runs ] && echo runs ||
                    echo 'does not run')"
            else
                printf '    UNEXPECTED: announced %s, got %s\n' "$expected" "$seen"
                failed=1
            fi
        }

        show chroot add clerk
        show chroot confine user scanner /drop
        show sftp reload
        /usr/sbin/sshd -D -e -f "$R/etc/ssh/sshd_config" 2>"$R/sshd.log" &
        sshd_pid=$!
        for _ in $(seq 200); do
            (exec 3<>"/dev/tcp/127.0.0.1/$sftp_port") 2>/dev/null && break
            sleep 0.05
        done
        printf '\n(sshd started, pid %s)\n' "$sshd_pid"
        show sftp reload
        run cat "$R/etc/ssh/sshd_config.d/varn-sftp.conf"

        printf '\n-- clerk has a home rule: he starts in his home, which the root holds under its\n'
        printf '   own name (with the way his home path leads there), and cannot climb above it\n'
        login clerk "/clerk / /" pwd "ls -1" "cd /" pwd "ls -1" "cd .." pwd
        command clerk none
        printf '\n-- scanner is confined to the share drop, which anyone may write: the daemon\n'
        printf '   takes no such directory as a root, so a root of its own holds it; he writes\n'
        printf '   into it, and into nothing above it\n'
        login scanner "/drop /" pwd "put $R/scan.pdf" "-put $R/scan.pdf /scan.pdf" "cd /" pwd \
            "ls -1"
        run ls -l /mnt/demo/share/drop
        printf '\n-- backup has no rule: a normal session, his home and a shell\n'
        login backup "/mnt/demo/home/backup /mnt/demo/home" pwd "cd .." pwd
        command backup runs
        printf '\n-- a rule added with varnftp counts from the next login; no server is reloaded\n'
        show chroot add backup
        login backup "/backup" pwd
        printf '\n-- auditor'"'"'s rule names a directory that does not exist: refused\n'
        show chroot confine user auditor /public/reports
        login auditor refused pwd
        local said='SSH login of "auditor" refused: the rule.s directory .*/reports.* does not exist'
        for _ in $(seq 100); do # the line comes from the daemon's process, through the sink
            grep -q "$said" "$R/syslog" && break
            sleep 0.05
        done
        printf '\n$ grep refused demo-root/sftp-login/syslog\n'
        grep refused "$R/syslog" | sed 's/^<[0-9]*>//; s/^/    /'
        grep -q "$said" "$R/syslog" ||
            { echo "    UNEXPECTED: no line names auditor and the reason"; failed=1; }
        show chroot who
        stop
        return "$failed"
    }
    export -f sftp_login_demo run shown quote
    export login_root sftp_port build
    if ! unshare -m --propagation private bash -c sftp_login_demo; then
        say "(a login did not behave as announced, above)"
        exit 1
    fi
    unset -f sftp_login_demo
fi
