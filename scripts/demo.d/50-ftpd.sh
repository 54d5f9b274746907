# The FTP server: configured from the settings and the chroot rules, started for real (vsftpd)
# on loopback, and logged into with curl: a confined and an unconfined account, the same over
# FTPS, an anonymous login, then a rule change that the next login follows. The server is
# stopped at the end, also on an interrupt.
#
# vsftpd authenticates real accounts, so the step runs in a private mount namespace with the
# demo's accounts (homes below the demo root, a password) bind-mounted over /etc/passwd,
# /etc/group and /etc/shadow; the machine's own accounts are never touched.
# shellcheck disable=SC2154,SC2317 # $top comes from scripts/demo; the functions run inside
echo
echo "== FTP server =="

if [ "$(id -u)" -ne 0 ]; then
    echo "(the FTP server authenticates real accounts and confines logins with chroot, which"
    echo " needs root: not started)"
elif ! command -v vsftpd >/dev/null 2>&1 && [ ! -x /usr/sbin/vsftpd ]; then
    echo "(vsftpd is not installed: not started)"
else
    ftpd_dir=$DEMO_ROOT/ftpd
    mkdir -p "$ftpd_dir"
    install -m 0755 platform/dist/init.d/ftpd platform/dist/init.d/ftpd-ssl "$DEMO_ROOT/etc/init.d/"
    install -m 0755 "$top/${VARN_BUILD_DIR:-build}/platform/dist/ftpd/varnftpdconf" \
        "$DEMO_ROOT/usr/varn/bin/varnftpdconf"

    # The demo's accounts, with homes below the demo root and the password "demo".
    ftpd_hash=$(openssl passwd -6 demo)
    {
        echo "root:x:0:0:root:/root:/bin/sh"
        echo "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin"
        awk -F: -v root="$DEMO_ROOT" 'BEGIN { OFS = ":" }
            { $6 = root "/share/homes/" ($1 ~ /\\/ ? "office-" substr($1, index($1, "\\") + 1) : $1)
              $7 = "/bin/sh"; print }' "$DEMO_ROOT/nss/passwd"
    } >"$ftpd_dir/passwd"
    { echo "root:x:0:"; cat "$DEMO_ROOT/nss/group"; } >"$ftpd_dir/group"
    awk -F: -v hash="$ftpd_hash" '{ print $1 ":" ($1 == "root" || $1 == "nobody" ? "*" : hash) ":19000:0:99999:7:::" }' \
        "$ftpd_dir/passwd" >"$ftpd_dir/shadow"
    chmod 0600 "$ftpd_dir/shadow"
    while IFS=: read -r name _ uid gid _ home _; do
        case $home in "$DEMO_ROOT"/*) ;; *) continue ;; esac
        mkdir -p "$home"
        printf 'the home of %s\n' "$name" >"$home/README.txt"
        chown -R "$uid:$gid" "$home"
    done <"$ftpd_dir/passwd"
    printf 'public file\n' >"$DEMO_ROOT/share/public/welcome.txt"
    chmod 0755 "$DEMO_ROOT" "$DEMO_ROOT/share" "$DEMO_ROOT/share/public"

    # A TCP port on loopback that nothing listens on.
    ftpd_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null ||
        shuf -i 20000-60999 -n 1)
    printf 'address="127.0.0.1"\n' >"$DEMO_ROOT/etc/varn/ftpd.conf"
    printf '\n(listening address in /etc/varn/ftpd.conf: 127.0.0.1; accounts of the demo, password "demo")\n'

    ftpd_demo() {
        # Whatever happens, the server is stopped when the step ends.
        trap '"$VARNFTP" --root "$DEMO_ROOT" ftp stop >/dev/null 2>&1' EXIT
        trap 'exit 130' INT TERM
        export NSS_WRAPPER_PASSWD=$ftpd_dir/passwd NSS_WRAPPER_GROUP=$ftpd_dir/group

        # Shows a login: what PWD answers after CWD .., and what the login's root lists.
        ftp_login() {
            local what=$1
            shift
            printf '\n$ curl -Q "CWD .." -Q PWD %s   # %s\n' "$*" "$what"
            curl -sS --max-time 10 -v -Q "CWD .." -Q PWD "$@" 2>&1 | grep -E '^< (257|530)' |
                tail -n 1 || echo "(no reply)"
            curl -sS --max-time 10 --list-only "$@" 2>&1 | sed 's/^/    /'
        }
        local url=127.0.0.1:$ftpd_port

        varnftp ftp set "port=$ftpd_port" anonymous-login=yes \
            "anonymous-root=$DEMO_ROOT/share/public" user-chroot=yes
        varnftp ftp service both
        varnftp chroot list
        printf '\n$ varnftp ftp check | grep -E "^(mode|account|note):"\n'
        "$VARNFTP" --root "$DEMO_ROOT" ftp check 2>&1 | grep -E '^(mode|account|note|varnftpdconf):'
        varnftp ftp start
        varnftp ftp status

        ftp_login "clerk has a home rule: confined to his home" "ftp://clerk:demo@$url/"
        ftp_login "backup has no rule: not confined" "ftp://backup:demo@$url/"
        ftp_login "the same over FTPS" --ssl-reqd -k "ftp://clerk:demo@$url/"
        ftp_login "anonymous: the anonymous root" "ftp://$url/"

        varnftp chroot add backup
        ftp_login "backup, after the rule change" "ftp://backup:demo@$url/"

        varnftp ftp stop
        varnftp ftp status
    }
    export -f ftpd_demo
    export ftpd_dir ftpd_port
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare -m --propagation private bash -c '
        mount --bind "$ftpd_dir/passwd" /etc/passwd &&
            mount --bind "$ftpd_dir/group" /etc/group &&
            mount --bind "$ftpd_dir/shadow" /etc/shadow &&
            ftpd_demo' || echo "(the FTP step ended with status $?)"
    unset -f ftpd_demo
fi
