# shellcheck shell=bash
# needs: varnftpdconf pam_varnftp_test
# The FTP server, for real: vsftpd configured from the settings, started on loopback, and logged
# into with curl: a confined and an unconfined account, the same over FTPS, an anonymous login,
# and rule changes (one made with varnftp, one written by another program) that the next login
# follows with no reload, since the session module decides every login when it happens. The
# server is stopped at the end, on every way out.
#
# vsftpd authenticates real accounts, so the logins run in a private mount namespace with a copy
# of /etc bound over /etc: this step's own passwd, group and shadow files (the demo's accounts,
# homes below demo-root, the password "demo"), and the FTP server's PAM service running the
# build tree's session module on the demo root. The machine's own files are never touched.
# shellcheck disable=SC2154,SC2317 # top and build come from scripts/demo; functions run inside
chapter "The FTP server, for real"
if [ "$(id -u)" -ne 0 ]; then
    say "(skipped: vsftpd authenticates real accounts and confines logins with chroot, so it" \
        "runs in a private mount namespace with a copy of /etc holding the demo's accounts," \
        "which needs root)"
elif [ ! -x /usr/sbin/vsftpd ]; then
    say "(skipped: vsftpd is needed; see scripts/install-deps)"
else
    ftpd_dir=$DEMO_ROOT/ftpd-logins
    mkdir -p "$ftpd_dir"
    install -m 0755 "$top/servers/init.d/ftpd" "$top/servers/init.d/ftpd-ssl" \
        "$DEMO_ROOT/etc/init.d/"
    install -m 0755 "$build/servers/vsftpd/varnftpdconf" "$DEMO_ROOT/usr/varn/bin/"

    # A copy of /etc for the namespace, with the demo's accounts (homes below the demo root,
    # a shell of /etc/shells, the password "demo"; root and nobody, which vsftpd needs).
    ftpd_etc=$ftpd_dir/etc
    rm -rf "$ftpd_etc"
    cp -a /etc "$ftpd_etc"
    ftpd_hash=$(openssl passwd -6 demo)
    {
        echo "root:x:0:0:root:/root:/bin/sh"
        echo "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin"
        awk -F: -v root="$DEMO_ROOT" 'BEGIN { OFS = ":" }
            { $6 = root "/share/homes/" ($1 ~ /\\/ ? "office-" substr($1, index($1, "\\") + 1) : $1)
              $7 = "/bin/sh"; print }' "$DEMO_ROOT/nss/passwd"
    } >"$ftpd_etc/passwd"
    { echo "root:x:0:"; cat "$DEMO_ROOT/nss/group"; } >"$ftpd_etc/group"
    awk -F: -v hash="$ftpd_hash" \
        '{ print $1 ":" ($1 == "root" || $1 == "nobody" ? "*" : hash) ":19000:0:99999:7:::" }' \
        "$ftpd_etc/passwd" >"$ftpd_etc/shadow"
    chmod 0600 "$ftpd_etc/shadow"
    while IFS=: read -r name _ uid gid _ home _; do
        case $home in "$DEMO_ROOT"/*) ;; *) continue ;; esac
        mkdir -p "$home"
        printf 'the home of %s\n' "$name" >"$home/README.txt"
        chown -R "$uid:$gid" "$home"
    done <"$ftpd_etc/passwd"
    printf 'public file\n' >"$DEMO_ROOT/share/public/welcome.txt"
    chmod 0755 "$DEMO_ROOT" "$DEMO_ROOT/share" "$DEMO_ROOT/share/public"
    # The server's PAM service, running the build tree's session module on the demo root.
    sed "s|^session required pam_varnftp.so\$|session required $build/servers/vsftpd/pam_varnftp_test.so root=$DEMO_ROOT|" \
        "$top/servers/pam.d/varn-ftpd" >"$ftpd_etc/pam.d/varn-ftpd"

    ftpd_port=
    for port in $(shuf -i 20000-60999 -n 50); do
        if ! awk 'FNR > 1 { n = split($2, a, ":"); print a[n] }' /proc/net/tcp /proc/net/tcp6 |
            grep -qix "$(printf '%04X' "$port")"; then
            ftpd_port=$port
            break
        fi
    done
    printf 'address="127.0.0.1"\n' >"$DEMO_ROOT/etc/varn/ftpd.conf"
    say "One vsftpd serves both FTP services, configured by varnftpdconf from the settings and the" \
        "rules; it listens on 127.0.0.1 (demo-root/etc/varn/ftpd.conf), port $ftpd_port. The" \
        "logins below use the demo's accounts with the password demo, in a private mount" \
        "namespace."
    on_exit "'$VARNFTP' --root '$DEMO_ROOT' ftp stop"

    ftpd_demo() {
        set -u
        trap '"$VARNFTP" --root "$DEMO_ROOT" ftp stop >/dev/null 2>&1' EXIT
        trap 'exit 130' INT TERM
        mount --bind "$ftpd_dir/etc" /etc
        export NSS_WRAPPER_PASSWD=$ftpd_dir/etc/passwd NSS_WRAPPER_GROUP=$ftpd_dir/etc/group
        local url=127.0.0.1:$ftpd_port

        # A login, as curl sees it: what PWD answers after CWD .., and the root's listing.
        ftp_login() {
            local what=$1
            shift
            printf '\n$ curl -Q "CWD .." -Q PWD %s   # %s\n' "$(shown "$@")" "$what"
            curl -sS --max-time 10 -v -Q "CWD .." -Q PWD "$@" 2>&1 | grep -E '^< (257|530)' |
                tail -n 1 || echo "(no reply)"
            curl -sS --max-time 10 --list-only "$@" 2>&1 | sed 's/^/    /'
        }

        varnftp ftp set "port=$ftpd_port" anonymous-login=yes \
            "anonymous-root=$DEMO_ROOT/share/public" user-chroot=yes
        varnftp ftp service both
        printf '\n(the configuration holds no account: every local login is confined to the\n'
        printf ' session root that the session module prepares at the login, unless the\n'
        printf ' session list names it)\n'
        printf '\n$ varnftp --root demo-root ftp check | grep -E "^(mode|pam_|session_|chroot_|local_root)"\n'
        "$VARNFTP" --root "$DEMO_ROOT" ftp check 2>&1 |
            grep -E '^(mode|pam_|session_|chroot_|local_root)'
        varnftp ftp start
        varnftp ftp status

        ftp_login "clerk has a home rule: confined to his home" "ftp://clerk:demo@$url/"
        ftp_login "backup has no rule: not confined" "ftp://backup:demo@$url/"
        ftp_login "clerk over FTPS" --ssl-reqd -k "ftp://clerk:demo@$url/"
        ftp_login "anonymous: the anonymous root" "ftp://$url/"

        varnftp chroot add backup
        ftp_login "backup, at the next login: his home" "ftp://backup:demo@$url/"

        printf '\n(another program confines guest to the share public, writing the rule file\n'
        printf ' itself and reloading nothing: the next login follows it all the same)\n'
        printf '\n$ echo user:503:/public >> demo-root/usr/varn/etc/ftpchrootrule.conf\n'
        echo "user:503:/public" >>"$DEMO_ROOT/usr/varn/etc/ftpchrootrule.conf"
        ftp_login "guest, at the next login: the share" "ftp://guest:demo@$url/"

        varnftp ftp stop
    }
    export -f ftpd_demo
    export ftpd_dir ftpd_port
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare -m --propagation private bash -c ftpd_demo || echo "(the FTP login demo failed)"
    unset -f ftpd_demo
fi
