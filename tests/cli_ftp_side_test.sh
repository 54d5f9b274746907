#!/usr/bin/env bash
# varnftp ftp listen, external and tls-reuse (the side file /etc/varn/ftpd.conf), and the
# checks of ftp set that depend on the server: the external address against the listening
# address, and an anonymous root that the account ftp may write.
set -uo pipefail
cli=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
. "${VARN_SOURCE_DIR:?}/tests/support/shell_check.sh"
make_root
use_accounts "ftp:x:504:504::$root/ftp-home:/bin/false" "ftp:x:504:"
side=$root/etc/varn/ftpd.conf
printf 'ftpd="1"\nftpd-ssl="2"\n' >"$root/etc/varn/services.conf"
printf 'userHomeEnable="no"\n' >"$root/etc/varninfo.conf"
mkdir -p "$root/ftp-home" "$root/pub" "$root/open"
chmod 0755 "$root/ftp-home" "$root/pub"
chmod 0777 "$root/open"

# run ARGS...: $out, $err and $status of the command.
run() {
    out=$("$cli" --root "$root" "$@" 2>"$root/stderr")
    status=$?
    err=$(cat "$root/stderr")
}

run ftp listen
check_eq "listen without a side file" 0 "$status"
check_match "every address by default" '^all \(every IPv4' "$out"
run ftp listen 192.168.1.5
check_eq "listen on an IPv4 address" 0 "$status"
check_match "says the change" '^listen: all \(.*\) -> 192\.168\.1\.5$' "$out"
check_eq "written" 'address="192.168.1.5"' "$(cat "$side")"
run --json ftp listen
check_eq "listen --json" '"192.168.1.5"' "$(jq '."listen-address"' <<<"$out")"

while IFS='|' read -r value why; do
    run ftp listen "$value"
    check_eq "listen $value refused" 2 "$status"
    check_match "listen $value: why" "$why" "$err"
done <<'TABLE'
0:0::1|must be written as '::1', not '0:0::1'$
010.0.0.1|must be an IPv4 or IPv6 address .*, not '010.0.0.1' \(or all\)$
host.example|not 'host.example' \(or all\)$
TABLE
check_eq "refusals write nothing" 'address="192.168.1.5"' "$(cat "$side")"

run ftp external ::1
check_eq "an IPv6 external address is refused" 2 "$status"
check_match "why" "the external address must be an IPv4 address" "$err"
run ftp external 192.0.2.7
check_eq "external address" 0 "$status"
check_match "says the change" '^external: none -> 192\.0\.2\.7$' "$out"
check_match "notes the switch" 'passive replies carry it only while trans-ext-ip is on' "$err"

# Passive replies can carry it only from an IPv4 socket.
run ftp listen ::1
check_eq "listen on IPv6 while the switch is off" 0 "$status"
run ftp set trans-ext-ip=on
check_eq "the switch is refused while the server listens on IPv6" 2 "$status"
check_match "why" "trans-ext-ip cannot be on: the external address '192\.0\.2\.7' .* could not be sent in passive replies: the server listens on the IPv6 address ::1" "$err"
check_no_match "nothing written" 'ftp_trans_ext_ip' "$(cat "$root/etc/varninfo.conf")"
run ftp listen 0.0.0.0
run ftp set trans-ext-ip=on
check_eq "the switch once the server listens on IPv4" 0 "$status"
run ftp listen ::1
check_eq "a listening address that could not carry it is refused" 2 "$status"
check_match "why" "the external address '192\.0\.2\.7' could not be sent in passive replies while trans-ext-ip is on" "$err"
run ftp external none
check_eq "external none" 0 "$status"
run --json ftp external
check_eq "external --json" '[null,true]' "$(jq -c '[."external-address", ."trans-ext-ip"]' <<<"$out")"
run ftp listen all
check_eq "every address with no external address" 0 "$status"
run --json ftp listen
check_eq "listen --json every address" null "$(jq '."listen-address"' <<<"$out")"

run ftp tls-reuse
check_eq "tls-reuse by default" "on" "$out"
run ftp tls-reuse off
check_match "tls-reuse off" '^tls-reuse: on -> off$' "$out"
check_match "written" '^require_tls_reuse="no"$' "$(cat "$side")"
run --json ftp tls-reuse
check_eq "tls-reuse --json" false "$(jq '."tls-reuse"' <<<"$out")"
run ftp tls-reuse maybe
check_eq "tls-reuse maybe refused" 2 "$status"
sed -i 's/^require_tls_reuse=.*/require_tls_reuse="sometimes"/' "$side"
run ftp tls-reuse
check_eq "a stored value that is neither" 1 "$status"
check_match "says so" "require_tls_reuse in .* holds 'sometimes', neither yes nor no" "$err"
run ftp tls-reuse on
check_eq "set over it" 0 "$status"

# An anonymous root the account ftp may write is one vsftpd refuses to enter.
run ftp set anonymous-root="$root/open"
check_eq "a root everyone may write" 2 "$status"
check_match "why" "the anonymous root $root/open is writable by the account ftp \(everyone may write it\): vsftpd refuses it" "$err"
run ftp set anonymous-root="$root/pub"
check_eq "a root only root may write" 0 "$status"
if [ "$(id -u)" -eq 0 ]; then
    chown 504 "$root/pub"
    run ftp set anonymous-login=on
    check_eq "anonymous login into a root ftp owns" 2 "$status"
    check_match "why" "is writable by the account ftp \(it owns it and may write it\)" "$err"
    chown 0 "$root/pub"
    chown 0:504 "$root/ftp-home" && chmod 0775 "$root/ftp-home"
    run ftp set anonymous-root= anonymous-login=on
    check_eq "anonymous login into ftp's home, writable by its group" 2 "$status"
    check_match "why" "the home directory $root/ftp-home of the account ftp, which anonymous logins see while no anonymous root is set, is writable by the account ftp \(it is in the directory's group" "$err"
fi
run ftp set anonymous-login=on
check_eq "anonymous login into a root only root may write" 0 "$status"

summary
