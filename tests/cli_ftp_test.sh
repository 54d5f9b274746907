#!/usr/bin/env bash
# varnftp ftp: show, set, the single switches, the timeout and the shares, over a scratch root.
# Checks exit statuses, output and the bytes of the settings file.
set -uo pipefail
cli=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
. "${VARN_SOURCE_DIR:?}/tests/support/shell_check.sh"
make_root
mkdir -p "$root"/{share/public,share/pxe}
use_accounts 'ftp:x:504:65534::/share/homes/ftp:/bin/false' 'nogroup:x:65534:'
settings=$root/etc/varninfo.conf

# run EXPECTED_STATUS ARGS...: runs the command; its output is in $out, its errors in $err.
run() {
    local want=$1
    shift
    out=$("$cli" --root "$root" "$@" 2>"$root/stderr")
    local status=$?
    err=$(cat "$root/stderr")
    check "varnftp $* exited $status, not $want: $err" test "$status" -eq "$want"
}

cat > "$settings" <<'EOF'
hostname="box"
userHomeEnable="no"
ftpport="2121"
ftpanonymouslogin="YES"
ftpmaxuploadrate="512kb"
EOF
cat > "$root/etc/varn/services.conf" <<'EOF'
ftpd="1"
ftpd-ssl="2"
EOF

# -- show
run 0 ftp show
check_match "show header" '^SETTING +VALUE$' "$out"
check_match "show port" '^port +2121$' "$out"
check_match "show boolean" '^anonymous-login +yes$' "$out"
check_match "show number" '^max-upload-rate +512$' "$out"
check_match "show service mode" '^service-mode +1 \(ftpd\)$' "$out"
check_match "show user chroot" '^user-chroot +no$' "$out"
run 0 --json ftp show
check_match "json port is a number" '"port": 2121,' "$out"
check_match "json boolean" '"anonymous-login": true,' "$out"
check_match "json number" '"low-port": 0,' "$out"
check_match "json service mode" '"service-mode": 1,' "$out"
for name in port anonymous-root trans-ext-ip flow-control max-upload-rate max-download-rate \
    anonymous-login anonymous-chroot low-port high-port service-mode support-utf8 \
    max-conn-per-ip xfer-log enable-fxp user-chroot; do
    check_match "json field $name" "^  \"$name\": " "$out"
done
run 0 ftp show --json
check_match "--json after the command" '"port": 2121,' "$out"

# -- set: read, change the named fields, write back in normal form
run 0 ftp set port=2200 anonymous-login=no low-port=30000 high-port=30100 "anonymous-root=$root/share/public"
cat > "$root/expected" <<EOF
hostname="box"
userHomeEnable="no"
ftpport="2200"
ftpanonymouslogin="no"
ftpmaxuploadrate="512"
ftp_trans_ext_ip="no"
ftpflowcontrol="no"
ftpmaxdownloadrate="0"
ftpanonymouschroot="no"
ftpanonymousroot="$root/share/public"
ftplowport="30000"
ftphighport="30100"
ftpsupportutf8="no"
ftpmaxconnperip="0"
ftpxferlog="no"
ftp_enable_fxp="no"
ftpUserChroot="no"
EOF
check_same_file "set writes every key" "$root/expected" "$settings"
check_match "set says what it changed" '^port: 2121 -> 2200$' "$out"
check_match "set says what it changed" '^low-port: 0 -> 30000$' "$out"
run 0 ftp set low-port=0 high-port=0
check_match "both bounds 0 clear the range" '^ftplowport="0"$' "$(cat "$settings")"
check_match "both bounds" '^ftphighport="0"$' "$(cat "$settings")"
run 0 ftp set low-port=1025 high-port=1025
check_match "the lowest range" '^ftplowport="1025"$' "$(cat "$settings")"
run 0 --json ftp set port=21
check_match "set prints the record as JSON" '"port": 21,' "$out"

# -- set: usage errors and refusals leave the file as it was
run 0 ftp set low-port=0 high-port=0
cp "$settings" "$root/before"
# Each value the library would store otherwise, or not at all, is refused with the reason.
while IFS='|' read -r assignments reason; do
    [ -z "$assignments" ] && continue
    # shellcheck disable=SC2086
    run 2 ftp set $assignments
    check_match "refusal of $assignments" "^varnftp: ftp set: $reason; nothing was written\$" "$err"
    check_same_file "nothing written for $assignments" "$root/before" "$settings"
done <<'REFUSED'
bogus=1|unknown setting 'bogus'
port|expected NAME=VALUE, not 'port'
port=abc|port must be a whole number from 1 to 65535, not 'abc'
port=|port must be a whole number from 1 to 65535, not '' \(the usual FTP port is 21\)
port=00000021|port must be written without leading zeros, as 21 \(not '00000021'\)
port=+21|port must be a whole number from 1 to 65535, not '\+21'
port=70000|port must lie from 1 to 65535, not '70000'
port=123456789012345678901|port must lie from 1 to 65535, not '123456789012345678901'
port=2121 port=2122|port is given twice
anonymous-login=maybe|anonymous-login must be on or off \(yes/no\), not 'maybe'
max-upload-rate=-1|max-upload-rate must be a whole number from 0 to 2147483647, not '-1'
max-conn-per-ip=1x|max-conn-per-ip must be a whole number from 0 to 2147483647, not '1x'
low-port=65536|low-port must lie from 0 to 65535, not '65536'
low-port=1024|the passive port range needs both bounds from 1025 to 65535 \(or both 0 for none\), not low-port=1024 high-port=0: the library would store 0 and 0
low-port=30000|the passive port range needs both bounds from 1025 to 65535 \(or both 0 for none\), not low-port=30000 high-port=0: the library would store 0 and 0
low-port=1024 high-port=65535|the passive port range needs both bounds from 1025 to 65535 \(or both 0 for none\), not low-port=1024 high-port=65535: the library would store 0 and 0
low-port=40000 high-port=30000|low-port must not lie above high-port: low-port=40000 high-port=30000
service-mode=3|service-mode cannot be set: it tells whether the services ftpd and ftpd-ssl are enabled
anonymous-root=/x"y|anonymous-root must not hold a double quote: '/x"y'
anonymous-root=share/public|anonymous-root must be an absolute path \(starting with /\), not 'share/public'
anonymous-root=/nonexistent/dir|anonymous-root '/nonexistent/dir' cannot be used: No such file or directory
anonymous-root=/etc/hostname|anonymous-root '/etc/hostname' is not a directory
user-chroot=yes|user-chroot cannot be on while user home directories are off \(userHomeEnable is not "yes" in .*/etc/varninfo.conf\)
REFUSED
run 2 ftp set $'anonymous-root=/x\nuserHomeEnable="yes'
check_match "a line break in a value" "anonymous-root must not hold" "$err"
run 2 ftp set
run 2 ftp set port=2300 bogus=1
check_same_file "nothing written after usage errors" "$root/before" "$settings"
sed -i 's/^userHomeEnable="no"$/userHomeEnable="yes"/' "$settings"
run 0 ftp set user-chroot=yes
check_match "user chroot with user homes" '^ftpUserChroot="yes"$' "$(cat "$settings")"

# -- the single switches, kept apart from the record's keys
for sw in utf8:ftp_use_utf8 umask:ftp_enable_umask ascii:ftp_enable_ascii_mode fips:ftp_enable_fips; do
    name=${sw%%:*}
    key=${sw#*:}
    run 0 ftp "$name"
    check_match "$name starts off" '^off$' "$out"
    run 0 ftp "$name" on
    check_match "$name on stored" "^$key=\"yes\"\$" "$(cat "$settings")"
    run 0 ftp "$name"
    check_match "$name reads on" '^on$' "$out"
    run 0 --json ftp "$name"
    check_match "$name as json" "\"$name\": true" "$out"
    run 0 ftp "$name" off
    check_match "$name off stored" "^$key=\"no\"\$" "$(cat "$settings")"
    run 2 ftp "$name" maybe
done
check_match "ftp utf8 leaves the record's UTF-8 key alone" '^ftpsupportutf8="no"$' "$(cat "$settings")"

# -- the timeout
run 0 ftp timeout
check_match "default timeout" '^300$' "$out"
run 0 ftp timeout 7200
check_match "timeout stored" '^ftptimeout="7200"$' "$(cat "$settings")"
run 0 --json ftp timeout
check_match "timeout as json" '"timeout": 7200' "$out"
cp "$settings" "$root/before"
for bad in 0 7201 -5 abc 10s; do
    run 2 ftp timeout "$bad"
done
check_same_file "out-of-range timeouts store nothing" "$root/before" "$settings"

# -- the shares open to FTP
cat > "$root/etc/varn/shares.conf" <<EOF
[public]
path=$root/share/public
read=ftp

[pxe]
path=$root/share/pxe
deny=ftp
EOF
run 0 ftp shares
check_match "shares header" '^SHARE$' "$out"
check_match "public is listed" '^public$' "$out"
check_no_match "pxe is denied to ftp" '^pxe$' "$out"
run 0 --json ftp shares
check_match "shares as json" '^{"shares":\["public"\]}$' "$(tr -d ' \n' <<<"$out")"
rm "$root/etc/varn/shares.conf"
run 0 --json ftp shares
check_match "no shares" '^{"shares":\[\]}$' "$(tr -d ' \n' <<<"$out")"

# -- a stored text the record cannot hold whole is not written back cut
long_root=/$(printf 'd%.0s' $(seq 507))
cp "$settings" "$root/before-long"
sed -i '/^ftpanonymousroot=/d' "$settings"
echo "ftpanonymousroot=\"$long_root\"" >> "$settings"
cp "$settings" "$root/before"
run 2 ftp set max-conn-per-ip=4
check_match "a cut anonymous root is named" \
    'the stored anonymous-root \(ftpanonymousroot in .*\) is 508 characters, more than the 491 the FTP record holds.*give anonymous-root=\.\.\. as well.*nothing was written' "$err"
check_same_file "nothing is written over a value the record would cut" "$root/before" "$settings"
run 0 ftp set max-conn-per-ip=4 "anonymous-root=$root/share/public"
check_match "given a new value, it is written" "^ftpanonymousroot=\"$root/share/public\"\$" "$(cat "$settings")"
sed -i 's/^ftpport=.*/ftpport="21212121"/' "$settings"
cp "$settings" "$root/before"
run 2 ftp set max-conn-per-ip=5
check_match "a cut port is named" 'the stored port \(ftpport in .*\) is 8 characters, more than the 7' "$err"
check_same_file "the port is not cut" "$root/before" "$settings"
run 0 ftp set port=2121 max-conn-per-ip=5
cp "$root/before-long" "$settings"

# -- a wait for a lock ends within its bound and names the holder
(
    exec 9>"$settings.lock"
    flock 9
    exec sleep 30
) &
holder=$!
for _ in $(seq 100); do
    flock -n "$settings.lock" true || break
    sleep 0.05
done
# shellcheck disable=SC2016 # the inner shell expands its own argument
check "the holder took the lock" sh -c '! flock -n "$1" true' sh "$settings.lock"
started=$(date +%s)
run 1 ftp utf8 on
waited=$(($(date +%s) - started))
check "the key write waited about 5 s, not $waited" test "$waited" -ge 4 -a "$waited" -le 8
check_match "the wait ran out" 'a lock could not be taken in time \(error 0x2B00' "$err"
check_match "the holder is named" "varninfo.conf.lock is held by process $holder \(sleep\)" "$err"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
run 0 ftp utf8 on

summary
