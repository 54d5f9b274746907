#!/usr/bin/env bash
# The control script /etc/init.d/tftp and the `varnftp tftp` commands: how INI keys become
# tftpd-hpa options and filename rules, what the script refuses, and that stop leaves no
# process behind (transfers included).
set -uo pipefail

src=${VARN_SOURCE_DIR:?}
build=${VARN_BUILD_DIR:?}
cli=${VARNFTP_BIN:-$build/cli/varnftp}
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
expect_eq() { [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"; }
expect_match() { grep -qE -- "$2" <<<"$1" || fail "$3: [$1] does not match /$2/"; }
expect_no_match() { ! grep -qE -- "$2" <<<"$1" || fail "$3: [$1] matches /$2/"; }

root=$(mktemp -d /tmp/varn-tftp-control-XXXXXX)
export VARN_SYSROOT=$root
script=$root/etc/init.d/tftp
mkdir -p "$root"/{etc/varn,etc/init.d,run,nss,share/pxe}
install -m 0755 "$src/servers/init.d/tftp" "$script"
printf 'boot\n' >"$root/share/pxe/pxelinux.0"
chmod 0644 "$root/share/pxe/pxelinux.0"

# Whatever happens, no server outlives the test.
cleanup() {
    "$script" stop >/dev/null 2>&1
    if [ -r "$root/run/tftpd.pid" ]; then
        pid=$(cat "$root/run/tftpd.pid")
        [ -n "$pid" ] && kill -KILL -- "-$pid" 2>/dev/null
    fi
    rm -rf "$root"
}
trap cleanup EXIT

varnftp() { "$cli" --root "$root" "$@"; }

# A UDP port on loopback that nothing listens on.
free_port() {
    local used port
    used=$(awk 'FNR > 1 { n = split($2, a, ":"); print a[n] }' /proc/net/udp /proc/net/udp6 2>/dev/null)
    for port in $(shuf -i 20000-60999 -n 100); do
        grep -qix "$(printf '%04X' "$port")" <<<"$used" || {
            echo "$port"
            return
        }
    done
    echo 16969
}

# Live (not zombie) processes of a process group.
group_members() {
    local stat line rest
    for stat in /proc/[0-9]*/stat; do
        line=$(cat "$stat" 2>/dev/null) || continue
        rest=${line##*) }
        # shellcheck disable=SC2086
        set -- $rest
        [ "$1" != Z ] && [ "${3:-}" = "$want_pgid" ] && echo "${stat//[!0-9]/}"
    done
}

# ---- The command maps the configuration onto the server ----

varnftp tftp set enabled=on "root=$root/share/pxe" allow-write=on xfer-log=on timeout=5 \
    allow-all-clients=on || fail "tftp set"
out=$("$script" check 2>&1)
expect_eq "$?" 0 "check of a written configuration"
expect_match "$out" "^command: /usr/sbin/in.tftpd --listen --address 0\.0\.0\.0:69 --secure " \
    "default address"
expect_match "$out" " --user tftp( |$)" "transfers run as the unprivileged account tftp"
expect_no_match "$out" "--user root" "never as root, whatever username= says"
expect_match "$out" " --create( |$)" "write=Y creates"
expect_no_match "$out" "--umask" "overwrite=Y keeps created files replaceable"
expect_match "$out" " --verbose( |$)" "varnlog=Y"
expect_match "$out" " --retransmit 5000000( |$)" "timeout in microseconds"
expect_match "$out" " -- $root/share/pxe$" "root directory last"
expect_no_match "$out" "^rule:" "no rules when everything is allowed"

varnftp tftp set allow-write=off xfer-log=off || fail "tftp set"
out=$("$script" check 2>&1)
expect_no_match "$out" "--create" "write=N"
expect_match "$out" "^rule: aP \.\*$" "write=N refuses every upload"
expect_match "$out" " --umask 022( |$)" "overwrite=N"
expect_no_match "$out" "--verbose" "varnlog=N"

# The command refuses a timeout the server does not honour; the script copes with one that
# was written by hand.
for t in -1 0 256 99999; do
    varnftp tftp set "timeout=$t" 2>/dev/null
    expect_eq "$?" 2 "tftp set refuses timeout=$t"
    sed -i "s/^timeout=.*/timeout=$t/" "$root/etc/opentftp.ini"
    out=$("$script" check 2>&1)
    expect_eq "$?" 0 "check with timeout $t"
    expect_match "$out" "timeout=$t is outside 1 to 255 seconds; using 3" "warning for timeout $t"
    expect_match "$out" " --retransmit 3000000( |$)" "default timeout for $t"
done
varnftp tftp set timeout=255 || fail "tftp set"
expect_match "$("$script" check 2>&1)" " --retransmit 255000000( |$)" "largest timeout"

printf 'address="127.0.0.1:6969"\n' >"$root/etc/varn/tftp.conf"
expect_match "$("$script" check 2>&1)" " --address 127\.0\.0\.1:6969 " "address from tftp.conf"
printf 'address=127.0.0.1:69;touch /tmp/x\n' >"$root/etc/varn/tftp.conf"
out=$("$script" check 2>&1)
expect_eq "$?" 1 "address with shell text"
expect_match "$out" "is not HOST:PORT" "address refused"
rm -f "$root/etc/varn/tftp.conf"

# A client range becomes rules on the client's address; a range that is not two IPv4
# addresses in order stops the start.
varnftp tftp set allow-all-clients=off client-from=10.0.0.1 client-to=10.0.0.9 || fail "set range"
out=$("$script" check 2>&1)
expect_match "$out" '^rule: r \^ \\x/$' "address prefix rule"
expect_match "$out" '^rule: a~ \^0A00000' "range rule"
expect_match "$out" '^rule: r \^\[0-9A-F\]\{8\}/$' "prefix removal rule"
for range in "10.0.0.1-" "-" "10.0.0.9-10.0.0.1" "10.0.0.1-10.0.0.256" "10.0.0.01-10.0.0.9" \
    "host-other" "10.0.0.1-10.0.0.2-10.0.0.3"; do
    from=${range%%-*}
    to=${range#*-}
    varnftp tftp set "client-from=$from" "client-to=$to" 2>/dev/null ||
        sed -i "s|^varn_allowclientrange=.*|varn_allowclientrange=$range|" "$root/etc/opentftp.ini"
    out=$("$script" check 2>&1)
    expect_eq "$?" 1 "range $range"
    expect_match "$out" "is not FIRST-LAST of two IPv4 addresses in order" "message for $range"
done

# The range rule matches exactly the addresses of the range.
check_range() {
    varnftp tftp set allow-all-clients=off "client-from=$1" "client-to=$2" || fail "set $1-$2"
    local regex samples
    regex=$("$script" check 2>/dev/null | sed -n 's|^rule: a~ \^\(.*\)/$|\1|p')
    [ -n "$regex" ] || {
        fail "no range rule for $1-$2"
        return
    }
    samples=$(awk -v first="$1" -v last="$2" 'function num(ip, p) { split(ip, p, "."); return ((p[1] * 256 + p[2]) * 256 + p[3]) * 256 + p[4] }
        function out(n) { if (n >= 0 && n <= 4294967295) printf "%08X %d\n", n, (n >= lo && n <= hi) }
        BEGIN { srand(7); lo = num(first); hi = num(last)
            out(lo); out(hi); out(lo - 1); out(hi + 1); out(0); out(4294967295)
            for (i = 0; i < 300; i++) { out(int(rand() * 4294967296)); out(lo + int(rand() * (hi - lo + 1))) }
            for (i = 0; i < 50; i++) { out(lo - 1 - int(rand() * 300)); out(hi + 1 + int(rand() * 300)) } }')
    local wrong
    wrong=$( (grep -E "^($regex) 0$" <<<"$samples"; grep -vE "^($regex) " <<<"$samples" | grep ' 1$') | wc -l)
    expect_eq "$wrong" 0 "addresses misjudged by the rule for $1-$2"
}
check_range 0.0.0.0 255.255.255.255
check_range 10.0.0.1 10.0.0.1
check_range 10.0.0.1 10.0.0.254
check_range 127.0.0.0 127.0.0.1
check_range 192.168.1.10 192.168.1.20
check_range 172.16.0.0 172.31.255.255
check_range 9.255.255.250 10.0.1.3
check_range 1.2.3.4 200.100.50.25

# Keys edited by hand: read off, an odd account name, a relative root.
varnftp tftp set allow-all-clients=on || fail "set"
sed -i 's/^read=Y/read=N/' "$root/etc/opentftp.ini"
expect_match "$("$script" check 2>&1)" "^rule: aG \.\*$" "read=N refuses every download"
# username= is not honoured: an edited account name reaches the server in no form.
for name in -x nobody root; do
    sed -i "s/^username=.*/username=$name/" "$root/etc/opentftp.ini"
    out=$("$script" check 2>&1)
    expect_eq "$?" 0 "check with username=$name"
    expect_match "$out" "^command: .* --user tftp " "username=$name runs transfers as tftp"
    expect_no_match "$out" "--user $name " "username=$name not passed on"
done
varnftp tftp set "root=share/pxe" 2>/dev/null
expect_eq "$?" 2 "tftp set refuses a relative root"
sed -i "s|^varn_tftproot=.*|varn_tftproot=share/pxe|" "$root/etc/opentftp.ini"
out=$("$script" check 2>&1)
expect_eq "$?" 1 "relative root"
varnftp tftp set "root=$root/nothing" 2>/dev/null
expect_eq "$?" 2 "tftp set refuses a missing root"
sed -i "s|^varn_tftproot=.*|varn_tftproot=$root/nothing|" "$root/etc/opentftp.ini"
out=$("$script" check 2>&1)
expect_eq "$?" 1 "missing root"
expect_match "$out" "does not exist" "missing root message"
varnftp tftp set "root=$root/share/pxe/pxelinux.0" 2>/dev/null
expect_eq "$?" 2 "tftp set refuses a root that is a file"
sed -i "s|^varn_tftproot=.*|varn_tftproot=$root/share/pxe/pxelinux.0|" "$root/etc/opentftp.ini"
out=$("$script" check 2>&1)
expect_eq "$?" 1 "root that is a file"
expect_match "$out" "is not a directory" "root that is a file, message"
# The root of the file system, however it is spelt, is never served.
ln -s / "$root/to-root"
for dir in / // /. /tmp/.. "$root/to-root" "$root/to-root/"; do
    varnftp tftp set "root=$dir" 2>/dev/null
    expect_eq "$?" 2 "tftp set refuses root=$dir"
    sed -i "s|^varn_tftproot=.*|varn_tftproot=$dir|" "$root/etc/opentftp.ini"
    out=$("$script" check 2>&1)
    expect_eq "$?" 1 "root $dir"
    expect_match "$out" "is the root of the file system" "root $dir refused"
done
# A root reached through a link is served as the directory it names.
ln -s "$root/share/pxe" "$root/pxe-link"
varnftp tftp set "root=$root/pxe-link" || fail "set"
expect_match "$("$script" check 2>&1)" " -- $root/share/pxe$" "root through a link, resolved"

# Without VARN_SYSROOT the script works on the system's own files.
if [ ! -e /etc/opentftp.ini ]; then
    out=$(env -u VARN_SYSROOT "$script" check 2>&1)
    expect_eq "$?" 1 "check without a root"
    expect_match "$out" "cannot read /etc/opentftp\.ini$" "system INI file without a root"
fi
if [ ! -e /run/tftpd.pid ]; then
    out=$(env -u VARN_SYSROOT "$script" status 2>&1)
    expect_eq "$?" 3 "status without a root"
fi
expect_eq "$(
    "$script" frobnicate >/dev/null 2>&1
    echo $?
)" 2 "unknown action"

# ---- The command's own checks ----

out=$(varnftp tftp set nonsense=1 2>&1)
expect_eq "$?" 2 "unknown key"
out=$(varnftp tftp set allow-write=maybe 2>&1)
expect_eq "$?" 2 "bad switch"
out=$(varnftp tftp set timeout=12x 2>&1)
expect_eq "$?" 2 "bad number"
out=$(varnftp tftp set client-from=1234567890123456 2>&1)
expect_eq "$?" 2 "text over its field"
before=$(cat "$root/etc/opentftp.ini")
out=$(varnftp tftp set "root=/x
[HOME]" 2>&1)
expect_eq "$?" 2 "control character"
expect_match "$out" "root must not hold control characters: '/x.x0a\[HOME\]'" "refused by the command"
expect_eq "$(cat "$root/etc/opentftp.ini")" "$before" "INI file unchanged"

varnftp tftp set "root=$root/share/pxe" allow-all-clients=off client-from=10.1.1.1 \
    client-to=10.1.1.2 pxe-boot-loader=boot/pxelinux.0 pxe-enabled=on xfer-log=on timeout=9 ||
    fail "set"
json=$(varnftp --json tftp show)
for field in '"enabled": true' '"pxe-enabled": true' '"allow-write": false' \
    '"allow-all-clients": false' "\"root\": \"$root/share/pxe\"" \
    '"pxe-boot-loader": "boot/pxelinux.0"' '"client-from": "10.1.1.1"' '"client-to": "10.1.1.2"' \
    '"xfer-log": true' '"timeout": 9'; do
    expect_match "$json" "$field" "show --json field $field"
done
expect_match "$(varnftp tftp show)" "^timeout +9$" "show table"

# ---- A real server: status, stop of its transfers, pid files that are not ours ----

port=$(free_port)
printf 'address=127.0.0.1:%s\n' "$port" >"$root/etc/varn/tftp.conf"
varnftp tftp set allow-all-clients=on timeout=5 || fail "set"
expect_eq "$(varnftp tftp status)" "tftp stopped" "status before start"
varnftp tftp status >/dev/null
expect_eq "$?" 3 "varnftp tftp status exits 3 before start"
varnftp tftp start >/dev/null || fail "tftp start"
expect_eq "$(varnftp tftp status)" "tftp running" "status after start"
"$script" status >/dev/null
expect_eq "$?" 0 "script status while running"
pid=$(cat "$root/run/tftpd.pid")
# Someone who may not read the pid file cannot tell: 4, which the platform reads as "not
# running".
chmod 0711 "$root"
chmod 0600 "$root/run/tftpd.pid"
setpriv --reuid=65534 --regid=65534 --clear-groups "$script" status >/dev/null
expect_eq "$?" 4 "script status when the pid file cannot be read"
chmod 0644 "$root/run/tftpd.pid"
expect_eq "$(curl -s --max-time 10 "tftp://127.0.0.1:$port/pxelinux.0")" "boot" "download"

# Every client allowed, the range it replaced is kept, shown, and back once that goes off.
expect_match "$(varnftp tftp show)" "^client-from +10\.1\.1\.1 \(kept: it applies again once allow-all-clients is off\)$" \
    "the kept range is shown"
expect_eq "$(varnftp --json tftp show | jq -c '[."client-from", ."kept-client-from", ."kept-client-to"]')" \
    '["","10.1.1.1","10.1.1.2"]' "the kept range as JSON"
expect_no_match "$(cat "$root/etc/opentftp.ini")" "varn_allowclientrange" \
    "no range in the INI file while every client is allowed"
out=$(varnftp tftp set allow-all-clients=off)
expect_match "$out" "^client-from: '' -> '10\.1\.1\.1'$" "the kept range comes back"
expect_match "$(cat "$root/etc/opentftp.ini")" "^varn_allowclientrange=10\.1\.1\.1-10\.1\.1\.2$" \
    "the range in the INI file again"
expect_match "$(cat "$root/etc/varn/tftp.conf")" '^kept_client_range=""$' "nothing kept any more"
varnftp tftp restart >/dev/null || fail "restart with the range"
expect_eq "$(curl -s --max-time 5 "tftp://127.0.0.1:$port/pxelinux.0")" "" \
    "a client outside the range that came back is refused"
varnftp tftp set allow-all-clients=on >/dev/null || fail "every client again"
varnftp tftp restart >/dev/null || fail "restart for every client"
pid=$(cat "$root/run/tftpd.pid")
expect_eq "$(curl -s --max-time 10 "tftp://127.0.0.1:$port/pxelinux.0")" "boot" \
    "served to every client again"

# A transfer in flight: curl writes into a FIFO that nobody reads, so it stops acknowledging
# and the server's transfer process waits for it.
head -c 2000000 /dev/zero >"$root/share/pxe/big.img"
chmod 0644 "$root/share/pxe/big.img"
mkfifo "$root/fifo"
curl -s --max-time 20 -o "$root/fifo" "tftp://127.0.0.1:$port/big.img" &
client=$!
exec 4<"$root/fifo"
want_pgid=$pid
for _ in $(seq 50); do
    [ "$(group_members | wc -l)" -ge 2 ] && break
    sleep 0.1
done
expect_eq "$([ "$(group_members | wc -l)" -ge 2 ] && echo yes)" yes "a transfer process runs"
# The transfer runs as the account tftp, never as root.
tftp_uid=$(env -i PATH=/usr/bin:/bin id -u tftp)
for member in $(group_members); do
    [ "$member" = "$pid" ] && continue
    expect_eq "$(awk '/^Uid:/ { print $2 }' "/proc/$member/status" 2>/dev/null)" "$tftp_uid" \
        "user of transfer process $member"
done
varnftp tftp stop >/dev/null || fail "tftp stop"
expect_eq "$(group_members | wc -l)" 0 "processes left after stop"
exec 4<&-
kill "$client" 2>/dev/null
wait "$client" 2>/dev/null
expect_eq "$(varnftp tftp status)" "tftp stopped" "status after stop"
[ ! -e "$root/run/tftpd.pid" ] || fail "pid file left after stop"

# A pid file naming some other live process: not running, and stop leaves that process alone.
sleep 30 &
other=$!
echo "$other" >"$root/run/tftpd.pid"
"$script" status >/dev/null
expect_eq "$?" 1 "status with a foreign pid file"
expect_eq "$(varnftp tftp status)" "tftp stopped (a stale pid file remains)" \
    "varnftp tftp status with a foreign pid file"
varnftp tftp status >/dev/null
expect_eq "$?" 1 "varnftp tftp status exits 1 with a foreign pid file"
"$script" stop >/dev/null || fail "stop with a foreign pid file"
kill -0 "$other" 2>/dev/null || fail "stop killed a process that is not the server"
kill "$other"
wait "$other" 2>/dev/null

# A failed start (port taken) reports failure and leaves nothing running.
varnftp tftp start >/dev/null || fail "tftp start"
second=$(mktemp -d /tmp/varn-tftp-second-XXXXXX)
mkdir -p "$second/etc/varn" "$second/etc/init.d" "$second/run"
cp "$root/etc/opentftp.ini" "$root/etc/varn/tftp.conf" "$second/etc/" 2>/dev/null
mv "$second/etc/tftp.conf" "$second/etc/varn/tftp.conf"
out=$(VARN_SYSROOT=$second "$script" start 2>&1)
expect_eq "$?" 1 "start on a port in use"
expect_match "$out" "in.tftpd did not start" "start failure message"
[ ! -e "$second/run/tftpd.pid" ] || fail "pid file after a failed start"
rm -rf "$second"

# force-reload restarts a running server and leaves a stopped one stopped.
before=$(cat "$root/run/tftpd.pid")
"$script" force-reload >/dev/null
expect_eq "$?" 0 "force-reload of a running server"
after=$(cat "$root/run/tftpd.pid" 2>/dev/null)
[ -n "$after" ] && [ "$after" != "$before" ] || fail "force-reload did not restart the server"
expect_eq "$(curl -s --max-time 10 "tftp://127.0.0.1:$port/pxelinux.0")" "boot" \
    "download after force-reload"
varnftp tftp stop >/dev/null || fail "tftp stop"
"$script" force-reload >/dev/null
expect_eq "$?" 0 "force-reload of a stopped server"
expect_eq "$(varnftp tftp status)" "tftp stopped" "status after force-reload of a stopped server"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "all passed"
