# TFTP for PXE boot: configure the server, start a real one (tftpd-hpa) on loopback, fetch the
# boot file with curl, and stop it again.
echo
echo "== TFTP server =="

# A UDP port that nothing on this machine listens on.
tftp_free_port() {
    local used port
    used=$(awk 'FNR > 1 { n = split($2, a, ":"); print a[n] }' /proc/net/udp /proc/net/udp6 \
        2>/dev/null || true)
    for port in $(shuf -i 20000-60999 -n 50); do
        if ! grep -qix "$(printf '%04X' "$port")" <<<"$used"; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

install -m 0755 platform/dist/init.d/tftp "$DEMO_ROOT/etc/init.d/tftp"
printf 'PXE boot image of the demo\n' >"$DEMO_ROOT/share/pxe/pxelinux.0"
chmod 0644 "$DEMO_ROOT/share/pxe/pxelinux.0"
tftp_port=$(tftp_free_port) || tftp_port=16969
printf 'address=127.0.0.1:%s\n' "$tftp_port" >"$DEMO_ROOT/etc/varn/tftp.conf"
printf '\n(listening address in /etc/varn/tftp.conf: 127.0.0.1:%s)\n' "$tftp_port"

varnftp tftp set enabled=on pxe-enabled=on "root=$DEMO_ROOT/share/pxe" pxe-boot-loader=pxelinux.0 \
    allow-write=off allow-all-clients=on xfer-log=on timeout=3
varnftp tftp show
printf '\n$ cat /etc/opentftp.ini\n'
cat "$DEMO_ROOT/etc/opentftp.ini"

if [ "$(id -u)" -ne 0 ]; then
    echo "(the TFTP server changes its root directory and needs root: not started)"
else
    varnftp tftp start
    varnftp tftp status
    printf '\n$ curl tftp://127.0.0.1:%s/pxelinux.0\n' "$tftp_port"
    curl -sS --max-time 10 "tftp://127.0.0.1:$tftp_port/pxelinux.0" || echo "(curl failed)"
    printf '\n$ curl -T upload.txt tftp://127.0.0.1:%s/upload.txt   # writing is off\n' "$tftp_port"
    echo "upload" >"$DEMO_ROOT/upload.txt"
    curl -s --max-time 10 -T "$DEMO_ROOT/upload.txt" "tftp://127.0.0.1:$tftp_port/upload.txt" ||
        echo "(refused, as configured)"
    varnftp tftp stop
    varnftp tftp status
fi
unset -f tftp_free_port
