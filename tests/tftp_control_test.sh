#!/usr/bin/env bash
# The control script /etc/init.d/tftp and the `varnftp tftp` commands: how INI keys become
# tftpd-hpa options and filename rules, what the script refuses, and that stop leaves no
# process behind (transfers included).
set -uo pipefail

src=${VARN_SOURCE_DIR:?}
build=${VARN_BUILD_DIR:?}
cli=${VARNFTP_BIN:-$build/cli/varnftp}
. "$src/tests/support/shell_check.sh"
# The script's status and stop look at the processes that exist.
private_pids "$@"

make_root
script=$root/etc/init.d/tftp
mkdir -p "$root/share/pxe"
install -m 0755 "$src/servers/init.d/tftp" "$script"
printf 'boot\n' >"$root/share/pxe/pxelinux.0"
chmod 0644 "$root/share/pxe/pxelinux.0"

# Whatever happens, no server outlives the test (it stops before the root goes).
stop_server() {
    "$script" stop >/dev/null 2>&1
    if [ -r "$root/run/tftpd.pid" ]; then
        pid=$(cat "$root/run/tftpd.pid")
        [ -n "$pid" ] && kill -KILL -- "-$pid" 2>/dev/null
    fi
}
at_exit stop_server

varnftp() { "$cli" --root "$root" "$@"; }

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

check "tftp set" varnftp tftp set enabled=on "root=$root/share/pxe" allow-write=on xfer-log=on \
    timeout=5 allow-all-clients=on
out=$("$script" check 2>&1)
check_eq "check of a written configuration" 0 "$?"
# Both stacks by default where the machine has an IPv6 address besides ::1.
if awk '$1 != "00000000000000000000000000000001" { f = 1 } END { exit !f }' /proc/net/if_inet6 2>/dev/null; then
    default='\[::\]:69'
else
    default='0\.0\.0\.0:69'
fi
check_match "default address" "^command: /usr/sbin/in.tftpd --listen --address $default --secure " "$out"
check_match "transfers run as the unprivileged account tftp" " --user tftp( |$)" "$out"
check_no_match "never as root, whatever username= says" "--user root" "$out"
check_match "write=Y creates" " --create( |$)" "$out"
check_no_match "overwrite=Y keeps created files replaceable" "--umask" "$out"
check_match "varnlog=Y" " --verbose( |$)" "$out"
check_match "timeout in microseconds" " --retransmit 5000000( |$)" "$out"
check_match "root directory last" " -- $root/share/pxe$" "$out"
check_no_match "no rules when everything is allowed" "^rule:" "$out"

check "tftp set" varnftp tftp set allow-write=off xfer-log=off
out=$("$script" check 2>&1)
check_no_match "write=N" "--create" "$out"
check_match "write=N refuses every upload" "^rule: aP \.\*$" "$out"
check_match "overwrite=N" " --umask 022( |$)" "$out"
check_no_match "varnlog=N" "--verbose" "$out"

# The command refuses a timeout the server does not honour; the script copes with one that
# was written by hand.
for t in -1 0 256 99999; do
    varnftp tftp set "timeout=$t" 2>/dev/null
    check_eq "tftp set refuses timeout=$t" 2 "$?"
    sed -i "s/^timeout=.*/timeout=$t/" "$root/etc/opentftp.ini"
    out=$("$script" check 2>&1)
    check_eq "check with timeout $t" 0 "$?"
    check_match "warning for timeout $t" "timeout=$t is outside 1 to 255 seconds; using 3" "$out"
    check_match "default timeout for $t" " --retransmit 3000000( |$)" "$out"
done
check "tftp set" varnftp tftp set timeout=255
check_match "largest timeout" " --retransmit 255000000( |$)" "$("$script" check 2>&1)"

printf 'address="127.0.0.1:6969"\n' >"$root/etc/varn/tftp.conf"
check_match "address from tftp.conf" " --address 127\.0\.0\.1:6969 " "$("$script" check 2>&1)"
printf 'address=127.0.0.1:69;touch /tmp/x\n' >"$root/etc/varn/tftp.conf"
out=$("$script" check 2>&1)
check_eq "address with shell text" 1 "$?"
check_match "address refused" "is not HOST:PORT" "$out"
rm -f "$root/etc/varn/tftp.conf"

# A client range becomes rules on the client's address; a range that is not two IPv4
# addresses in order stops the start.
check "set range" varnftp tftp set allow-all-clients=off client-from=10.0.0.1 client-to=10.0.0.9
out=$("$script" check 2>&1)
check_match "address prefix rule" '^rule: r \^ \\x/$' "$out"
check_match "an IPv4-mapped address is compared as IPv4" \
    '^rule: r \^00000000000000000000FFFF\(\[0-9A-F\]\{8\}\)/ \\1/$' "$out"
check_match "range rule" '^rule: a~ \^0A00000' "$out"
check_match "prefix removal rule" '^rule: r \^\[0-9A-F\]\{8\}/$' "$out"
for range in "10.0.0.1-" "-" "10.0.0.9-10.0.0.1" "10.0.0.1-10.0.0.256" "10.0.0.01-10.0.0.9" \
    "host-other" "10.0.0.1-10.0.0.2-10.0.0.3"; do
    from=${range%%-*}
    to=${range#*-}
    varnftp tftp set "client-from=$from" "client-to=$to" 2>/dev/null ||
        sed -i "s|^varn_allowclientrange=.*|varn_allowclientrange=$range|" "$root/etc/opentftp.ini"
    out=$("$script" check 2>&1)
    check_eq "range $range" 1 "$?"
    check_match "message for $range" "is not FIRST-LAST of two IPv4 addresses in order" "$out"
done

# The range rule matches exactly the addresses of the range.
check_range() {
    check "set $1-$2" varnftp tftp set allow-all-clients=off "client-from=$1" "client-to=$2"
    local regex samples
    regex=$("$script" check 2>/dev/null | sed -n 's|^rule: a~ \^\(.*\)/$|\1|p')
    check "no range rule for $1-$2" test -n "$regex" || return
    samples=$(awk -v first="$1" -v last="$2" 'function num(ip, p) { split(ip, p, "."); return ((p[1] * 256 + p[2]) * 256 + p[3]) * 256 + p[4] }
        function out(n) { if (n >= 0 && n <= 4294967295) printf "%08X %d\n", n, (n >= lo && n <= hi) }
        BEGIN { srand(7); lo = num(first); hi = num(last)
            out(lo); out(hi); out(lo - 1); out(hi + 1); out(0); out(4294967295)
            for (i = 0; i < 300; i++) { out(int(rand() * 4294967296)); out(lo + int(rand() * (hi - lo + 1))) }
            for (i = 0; i < 50; i++) { out(lo - 1 - int(rand() * 300)); out(hi + 1 + int(rand() * 300)) } }')
    local wrong
    wrong=$( (grep -E "^($regex) 0$" <<<"$samples"; grep -vE "^($regex) " <<<"$samples" | grep ' 1$') | wc -l)
    check_eq "addresses misjudged by the rule for $1-$2" 0 "$wrong"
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
check "set" varnftp tftp set allow-all-clients=on
sed -i 's/^read=Y/read=N/' "$root/etc/opentftp.ini"
check_match "read=N refuses every download" "^rule: aG \.\*$" "$("$script" check 2>&1)"
# username= is not honoured: an edited account name reaches the server in no form.
for name in -x nobody root; do
    sed -i "s/^username=.*/username=$name/" "$root/etc/opentftp.ini"
    out=$("$script" check 2>&1)
    check_eq "check with username=$name" 0 "$?"
    check_match "username=$name runs transfers as tftp" "^command: .* --user tftp " "$out"
    check_no_match "username=$name not passed on" "--user $name " "$out"
done
varnftp tftp set "root=share/pxe" 2>/dev/null
check_eq "tftp set refuses a relative root" 2 "$?"
sed -i "s|^varn_tftproot=.*|varn_tftproot=share/pxe|" "$root/etc/opentftp.ini"
out=$("$script" check 2>&1)
check_eq "relative root" 1 "$?"
varnftp tftp set "root=$root/nothing" 2>/dev/null
check_eq "tftp set refuses a missing root" 2 "$?"
sed -i "s|^varn_tftproot=.*|varn_tftproot=$root/nothing|" "$root/etc/opentftp.ini"
out=$("$script" check 2>&1)
check_eq "missing root" 1 "$?"
check_match "missing root message" "does not exist" "$out"
varnftp tftp set "root=$root/share/pxe/pxelinux.0" 2>/dev/null
check_eq "tftp set refuses a root that is a file" 2 "$?"
sed -i "s|^varn_tftproot=.*|varn_tftproot=$root/share/pxe/pxelinux.0|" "$root/etc/opentftp.ini"
out=$("$script" check 2>&1)
check_eq "root that is a file" 1 "$?"
check_match "root that is a file, message" "is not a directory" "$out"
# The root of the file system, however it is spelt, is never served.
ln -s / "$root/to-root"
for dir in / // /. /tmp/.. "$root/to-root" "$root/to-root/"; do
    varnftp tftp set "root=$dir" 2>/dev/null
    check_eq "tftp set refuses root=$dir" 2 "$?"
    sed -i "s|^varn_tftproot=.*|varn_tftproot=$dir|" "$root/etc/opentftp.ini"
    out=$("$script" check 2>&1)
    check_eq "root $dir" 1 "$?"
    check_match "root $dir refused" "is the root of the file system|holds a \.\. segment" "$out"
done
# A root reached through a link is served as the directory it names.
ln -s "$root/share/pxe" "$root/pxe-link"
check "set" varnftp tftp set "root=$root/pxe-link"
check_match "root through a link, resolved" " -- $root/share/pxe$" "$("$script" check 2>&1)"

# varnftp tftp check names every stored value the server refuses, at once (the start refuses
# them too), and the values it replaces or that clients cannot fetch.
check "set" varnftp tftp set "root=$root/share/pxe" timeout=5 allow-all-clients=off \
    client-from=10.0.0.1 client-to=10.0.0.9 pxe-boot-loader=pxelinux.0
out=$(varnftp tftp check 2>&1)
check_eq "tftp check of a good configuration" 0 "$?"
check_match "tftp check prints the command" "^command: /usr/sbin/in.tftpd .* -- $root/share/pxe$" "$out"
check_no_match "tftp check: nothing to warn of" "warning" "$out"
cp "$root/etc/opentftp.ini" "$root/good.ini"
sed -i -e "s|^varn_tftproot=.*|varn_tftproot=$root/share/../share/pxe|" \
    -e "s|^varn_allowclientrange=.*|varn_allowclientrange=10.0.0.9-10.0.0.1|" "$root/etc/opentftp.ini"
out=$(varnftp tftp check 2>&1)
check_eq "tftp check of refused values" 1 "$?"
check_match "a root with .. is named" "root directory '$root/share/../share/pxe' holds a \.\. segment" "$out"
check_match "a reversed range is named" "client range '10.0.0.9-10.0.0.1' is not FIRST-LAST" "$out"
check_match "the check fails" "varnftp: tftp check: the TFTP server would not start on the stored configuration" "$out"
out=$("$script" start 2>&1)
check_eq "start refuses them" 1 "$?"
check_match "start names the root" "holds a \.\. segment" "$out"
check_match "start names the range" "client range '10.0.0.9-10.0.0.1'" "$out"
json=$(varnftp --json tftp check 2>/dev/null)
check_match "--json names both" '"reason": ".*holds a \.\. segment; .*client range' "$json"
cp "$root/good.ini" "$root/etc/opentftp.ini"
sed -i "s|^timeout=.*|timeout=0|" "$root/etc/opentftp.ini"
sed -i 's|^pxebootloader=.*|pxebootloader="../../../etc/shadow"|' "$root/etc/varninfo.conf"
out=$(varnftp tftp check 2>&1)
check_eq "tftp check of replaced values" 0 "$?"
check_match "a timeout replaced is named" "tftp: warning: timeout=0 is outside 1 to 255 seconds; using 3" "$out"
check_match "a boot loader with .. is named" "the PXE boot loader '../../../etc/shadow' holds a \.\. segment: the server refuses to send it" "$out"
sed -i 's|^pxebootloader=.*|pxebootloader="efi/missing.efi"|' "$root/etc/varninfo.conf"
check_match "a boot loader that is no file is named" "the PXE boot loader 'efi/missing.efi' is not a file below the root" "$(varnftp tftp check 2>&1)"
json=$(varnftp --json tftp check 2>/dev/null)
check_match "--json warnings" '"warnings": \[' "$json"
cp "$root/good.ini" "$root/etc/opentftp.ini"
check "set" varnftp tftp set allow-all-clients=on pxe-boot-loader=pxelinux.0

# Without VARN_SYSROOT the script works on the system's own files.
if [ ! -e /etc/opentftp.ini ]; then
    out=$(env -u VARN_SYSROOT "$script" check 2>&1)
    check_eq "check without a root" 1 "$?"
    check_match "system INI file without a root" "cannot read /etc/opentftp\.ini$" "$out"
fi
if [ ! -e /run/tftpd.pid ]; then
    out=$(env -u VARN_SYSROOT "$script" status 2>&1)
    check_eq "status without a root" 3 "$?"
fi
"$script" frobnicate >/dev/null 2>&1
check_eq "unknown action" 2 "$?"

# ---- The command's own checks ----

out=$(varnftp tftp set nonsense=1 2>&1)
check_eq "unknown key" 2 "$?"
out=$(varnftp tftp set allow-write=maybe 2>&1)
check_eq "bad switch" 2 "$?"
out=$(varnftp tftp set timeout=12x 2>&1)
check_eq "bad number" 2 "$?"
out=$(varnftp tftp set client-from=1234567890123456 2>&1)
check_eq "text over its field" 2 "$?"
before=$(cat "$root/etc/opentftp.ini")
out=$(varnftp tftp set "root=/x
[HOME]" 2>&1)
check_eq "control character" 2 "$?"
check_match "refused by the command" "root must not hold control characters: '/x.x0a\[HOME\]'" "$out"
check_eq "INI file unchanged" "$before" "$(cat "$root/etc/opentftp.ini")"

check "set" varnftp tftp set "root=$root/share/pxe" allow-all-clients=off client-from=10.1.1.1 \
    client-to=10.1.1.2 pxe-boot-loader=boot/pxelinux.0 pxe-enabled=on xfer-log=on timeout=9
json=$(varnftp --json tftp show)
for field in '"enabled": true' '"pxe-enabled": true' '"allow-write": false' \
    '"allow-all-clients": false' "\"root\": \"$root/share/pxe\"" \
    '"pxe-boot-loader": "boot/pxelinux.0"' '"client-from": "10.1.1.1"' '"client-to": "10.1.1.2"' \
    '"xfer-log": true' '"timeout": 9'; do
    check_match "show --json field $field" "$field" "$json"
done
check_match "show table" "^timeout +9$" "$(varnftp tftp show)"

# ---- A real server: status, stop of its transfers, pid files that are not ours ----

port=$(free_port udp)
printf 'address=127.0.0.1:%s\n' "$port" >"$root/etc/varn/tftp.conf"
check "set" varnftp tftp set allow-all-clients=on timeout=5
check_eq "status before start" "tftp stopped" "$(varnftp tftp status)"
varnftp tftp status >/dev/null
check_eq "varnftp tftp status exits 3 before start" 3 "$?"
check "tftp start" varnftp tftp start >/dev/null
check_eq "status after start" "tftp running" "$(varnftp tftp status)"
"$script" status >/dev/null
check_eq "script status while running" 0 "$?"
pid=$(cat "$root/run/tftpd.pid")
# Someone who may not read the pid file cannot tell: 4, which the platform reads as "not
# running".
chmod 0711 "$root"
chmod 0600 "$root/run/tftpd.pid"
setpriv --reuid=65534 --regid=65534 --clear-groups "$script" status >/dev/null
check_eq "script status when the pid file cannot be read" 4 "$?"
chmod 0644 "$root/run/tftpd.pid"
check_eq "download" "boot" "$(curl -s --max-time 10 "tftp://127.0.0.1:$port/pxelinux.0")"

# Every client allowed, the range it replaced is kept, shown, and back once that goes off.
check_match "the kept range is shown" \
    "^client-from +10\.1\.1\.1 \(kept: it applies again once allow-all-clients is off\)$" \
    "$(varnftp tftp show)"
check_eq "the kept range as JSON" '["","10.1.1.1","10.1.1.2"]' \
    "$(varnftp --json tftp show | jq -c '[."client-from", ."kept-client-from", ."kept-client-to"]')"
check_no_match "no range in the INI file while every client is allowed" "varn_allowclientrange" \
    "$(cat "$root/etc/opentftp.ini")"
out=$(varnftp tftp set allow-all-clients=off)
check_match "the kept range comes back" "^client-from: '' -> '10\.1\.1\.1'$" "$out"
check_match "the range in the INI file again" "^varn_allowclientrange=10\.1\.1\.1-10\.1\.1\.2$" \
    "$(cat "$root/etc/opentftp.ini")"
check_match "nothing kept any more" '^kept_client_range=""$' "$(cat "$root/etc/varn/tftp.conf")"
check "restart with the range" varnftp tftp restart >/dev/null
check_eq "a client outside the range that came back is refused" "" \
    "$(curl -s --max-time 5 "tftp://127.0.0.1:$port/pxelinux.0")"
check "every client again" varnftp tftp set allow-all-clients=on >/dev/null
check "restart for every client" varnftp tftp restart >/dev/null
pid=$(cat "$root/run/tftpd.pid")
check_eq "served to every client again" "boot" \
    "$(curl -s --max-time 10 "tftp://127.0.0.1:$port/pxelinux.0")"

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
check_eq "a transfer process runs" yes "$([ "$(group_members | wc -l)" -ge 2 ] && echo yes)"
# The transfer runs as the account tftp, never as root.
tftp_uid=$(env -i PATH=/usr/bin:/bin id -u tftp)
for member in $(group_members); do
    [ "$member" = "$pid" ] && continue
    check_eq "user of transfer process $member" "$tftp_uid" "$(awk '/^Uid:/ { print $2 }' "/proc/$member/status" 2>/dev/null)"
done
check "tftp stop" varnftp tftp stop >/dev/null
check_eq "processes left after stop" 0 "$(group_members | wc -l)"
exec 4<&-
kill "$client" 2>/dev/null
wait "$client" 2>/dev/null
check_eq "status after stop" "tftp stopped" "$(varnftp tftp status)"
check "pid file left after stop" [ ! -e "$root/run/tftpd.pid" ]

# A pid file naming some other live process: not running, and stop leaves that process alone.
sleep 30 &
other=$!
echo "$other" >"$root/run/tftpd.pid"
"$script" status >/dev/null
check_eq "status with a foreign pid file" 1 "$?"
check_eq "varnftp tftp status with a foreign pid file" "tftp stopped (a stale pid file remains)" \
    "$(varnftp tftp status)"
varnftp tftp status >/dev/null
check_eq "varnftp tftp status exits 1 with a foreign pid file" 1 "$?"
check "stop with a foreign pid file" "$script" stop >/dev/null
check "stop killed a process that is not the server" kill -0 "$other"
kill "$other"
wait "$other" 2>/dev/null

# A failed start (port taken) names the port and the program that holds it, and leaves
# nothing running; without the platform's varnportholder it says only that in.tftpd failed.
check "tftp start" varnftp tftp start >/dev/null
holder=$(cat "$root/run/tftpd.pid")
second=$(mktemp -d /tmp/varn-tftp-second-XXXXXX)
mkdir -p "$second/etc/varn" "$second/etc/init.d" "$second/run" "$second/usr/varn/bin"
cp "$root/etc/opentftp.ini" "$root/etc/varn/tftp.conf" "$second/etc/" 2>/dev/null
mv "$second/etc/tftp.conf" "$second/etc/varn/tftp.conf"
printf 'tftp="1"\n' >"$second/etc/varn/services.conf"
out=$(VARN_SYSROOT=$second "$script" start 2>&1)
check_eq "start on a port in use, without varnportholder" 1 "$?"
check_match "start failure message" "^tftp: in.tftpd did not start \(exit status 71; see the system log\)$" "$out"
install -m 0755 "$build/servers/ports/varnportholder" "$second/usr/varn/bin/varnportholder"
out=$(VARN_SYSROOT=$second "$script" start 2>&1)
check_eq "start on a port in use" 1 "$?"
check_eq "the failure names the port and its holder" \
    "tftp: in.tftpd cannot listen on 127.0.0.1:$port: port $port/udp, held by in.tftpd (pid $holder)" "$out"
check "pid file after a failed start" [ ! -e "$second/run/tftpd.pid" ]
rm -rf "$second"

# force-reload restarts a running server and leaves a stopped one stopped.
before=$(cat "$root/run/tftpd.pid")
"$script" force-reload >/dev/null
check_eq "force-reload of a running server" 0 "$?"
after=$(cat "$root/run/tftpd.pid" 2>/dev/null)
check "force-reload did not restart the server" test -n "$after" -a "$after" != "$before"
check_eq "download after force-reload" "boot" "$(curl -s --max-time 10 "tftp://127.0.0.1:$port/pxelinux.0")"
check "tftp stop" varnftp tftp stop >/dev/null
"$script" force-reload >/dev/null
check_eq "force-reload of a stopped server" 0 "$?"
check_eq "status after force-reload of a stopped server" "tftp stopped" "$(varnftp tftp status)"

summary
