#!/usr/bin/env bash
# varnftp ftp: show, set, the single switches, the timeout and the shares, over a scratch root.
# Checks exit statuses, output and the bytes of the settings file.
set -uo pipefail
cli=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{etc/varn,etc/init.d,run,nss,share/public,share/pxe}
printf 'ftp:x:504:65534::/share/homes/ftp:/bin/false\n' > "$root/nss/passwd"
printf 'nogroup:x:65534:\n' > "$root/nss/group"
export NSS_WRAPPER_PASSWD=$root/nss/passwd NSS_WRAPPER_GROUP=$root/nss/group
[ -n "${NSS_WRAPPER_LIBRARY:-}" ] && export LD_PRELOAD=$NSS_WRAPPER_LIBRARY
settings=$root/etc/varninfo.conf

passed=0
failed=0
ok() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); printf 'FAIL: %s\n' "$*" >&2; }

# run EXPECTED_STATUS ARGS...: runs the command; its output is in $out, its errors in $err.
run() {
    local want=$1
    shift
    out=$("$cli" --root "$root" "$@" 2>"$root/stderr")
    local status=$?
    err=$(cat "$root/stderr")
    if [ "$status" -eq "$want" ]; then ok; else fail "varnftp $* exited $status, not $want: $err"; fi
}
# has TEXT REGEX DESCRIPTION
has() { if grep -Eq -- "$2" <<<"$1"; then ok; else fail "$3: no /$2/ in: $1"; fi; }
hasnt() { if grep -Eq -- "$2" <<<"$1"; then fail "$3: /$2/ in: $1"; else ok; fi; }
same_file() { if cmp -s "$1" "$2"; then ok; else fail "$3: $(diff "$1" "$2")"; fi; }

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
has "$out" '^SETTING +VALUE$' "show header"
has "$out" '^port +2121$' "show port"
has "$out" '^anonymous-login +yes$' "show boolean"
has "$out" '^max-upload-rate +512$' "show number"
has "$out" '^service-mode +1 \(ftpd\)$' "show service mode"
has "$out" '^user-chroot +no$' "show user chroot"
run 0 --json ftp show
has "$out" '"port": 2121,' "json port is a number"
has "$out" '"anonymous-login": true,' "json boolean"
has "$out" '"low-port": 0,' "json number"
has "$out" '"service-mode": 1,' "json service mode"
for name in port anonymous-root trans-ext-ip flow-control max-upload-rate max-download-rate \
    anonymous-login anonymous-chroot low-port high-port service-mode support-utf8 \
    max-conn-per-ip xfer-log enable-fxp user-chroot; do
    has "$out" "^  \"$name\": " "json field $name"
done
run 0 ftp show --json
has "$out" '"port": 2121,' "--json after the command"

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
same_file "$root/expected" "$settings" "set writes every key"
has "$out" '^port: 2121 -> 2200$' "set says what it changed"
has "$out" '^low-port: 0 -> 30000$' "set says what it changed"
run 0 ftp set low-port=0 high-port=0
has "$(cat "$settings")" '^ftplowport="0"$' "both bounds 0 clear the range"
has "$(cat "$settings")" '^ftphighport="0"$' "both bounds"
run 0 ftp set low-port=1025 high-port=1025
has "$(cat "$settings")" '^ftplowport="1025"$' "the lowest range"
run 0 --json ftp set port=21
has "$out" '"port": 21,' "set prints the record as JSON"

# -- set: usage errors and refusals leave the file as it was
run 0 ftp set low-port=0 high-port=0
cp "$settings" "$root/before"
# Each value the library would store otherwise, or not at all, is refused with the reason.
while IFS='|' read -r assignments reason; do
    [ -z "$assignments" ] && continue
    # shellcheck disable=SC2086
    run 2 ftp set $assignments
    has "$err" "^varnftp: ftp set: $reason; nothing was written\$" "refusal of $assignments"
    same_file "$root/before" "$settings" "nothing written for $assignments"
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
has "$err" "anonymous-root must not hold" "a line break in a value"
run 2 ftp set
run 2 ftp set port=2300 bogus=1
same_file "$root/before" "$settings" "nothing written after usage errors"
sed -i 's/^userHomeEnable="no"$/userHomeEnable="yes"/' "$settings"
run 0 ftp set user-chroot=yes
has "$(cat "$settings")" '^ftpUserChroot="yes"$' "user chroot with user homes"

# -- the single switches, kept apart from the record's keys
for sw in utf8:ftp_use_utf8 umask:ftp_enable_umask ascii:ftp_enable_ascii_mode fips:ftp_enable_fips; do
    name=${sw%%:*}
    key=${sw#*:}
    run 0 ftp "$name"
    has "$out" '^off$' "$name starts off"
    run 0 ftp "$name" on
    has "$(cat "$settings")" "^$key=\"yes\"\$" "$name on stored"
    run 0 ftp "$name"
    has "$out" '^on$' "$name reads on"
    run 0 --json ftp "$name"
    has "$out" "\"$name\": true" "$name as json"
    run 0 ftp "$name" off
    has "$(cat "$settings")" "^$key=\"no\"\$" "$name off stored"
    run 2 ftp "$name" maybe
done
has "$(cat "$settings")" '^ftpsupportutf8="no"$' "ftp utf8 leaves the record's UTF-8 key alone"

# -- the timeout
run 0 ftp timeout
has "$out" '^300$' "default timeout"
run 0 ftp timeout 7200
has "$(cat "$settings")" '^ftptimeout="7200"$' "timeout stored"
run 0 --json ftp timeout
has "$out" '"timeout": 7200' "timeout as json"
cp "$settings" "$root/before"
for bad in 0 7201 -5 abc 10s; do
    run 2 ftp timeout "$bad"
done
same_file "$root/before" "$settings" "out-of-range timeouts store nothing"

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
has "$out" '^SHARE$' "shares header"
has "$out" '^public$' "public is listed"
hasnt "$out" '^pxe$' "pxe is denied to ftp"
run 0 --json ftp shares
has "$(tr -d ' \n' <<<"$out")" '^{"shares":\["public"\]}$' "shares as json"
rm "$root/etc/varn/shares.conf"
run 0 --json ftp shares
has "$(tr -d ' \n' <<<"$out")" '^{"shares":\[\]}$' "no shares"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
