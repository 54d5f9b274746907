# shellcheck shell=bash
# TFTP for PXE boot: configure the server, start a real one (tftpd-hpa) on loopback, fetch the
# boot file with curl, and stop it again.
chapter "TFTP server"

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

say "The TFTP server serves the boot files of the share pxe. Its control script goes where the" \
    "service manager runs it, and it listens on a free port of 127.0.0.1 rather than on port 69" \
    "of every address (demo-root/etc/varn/tftp.conf)."
run install -m 0755 servers/init.d/tftp demo-root/etc/init.d/tftp
printf 'PXE boot image of the demo\n' >"$DEMO_ROOT/share/pxe/pxelinux.0"
chmod 0644 "$DEMO_ROOT/share/pxe/pxelinux.0"
tftp_port=$(tftp_free_port) || tftp_port=16969
append "address=127.0.0.1:$tftp_port" "$DEMO_ROOT/etc/varn/tftp.conf"

varnftp tftp set enabled=on pxe-enabled=on "root=$DEMO_ROOT/share/pxe" pxe-boot-loader=pxelinux.0 \
    allow-write=off allow-all-clients=on xfer-log=on timeout=3
say "Values the server could not use are refused before anything is written:"
varnftp tftp set timeout=99999
varnftp tftp set client-from=10.0.0.300
varnftp tftp set pxe-boot-loader=../../etc/shadow
varnftp tftp set root=share/pxe
varnftp tftp show
run cat demo-root/etc/opentftp.ini

if [ "$(id -u)" -ne 0 ]; then
    say "(the TFTP server changes its root directory and needs root: not started)"
else
    on_exit "'$VARNFTP' --root '$DEMO_ROOT' tftp stop"
    varnftp tftp start
    varnftp tftp status
    run curl -sS --max-time 10 "tftp://127.0.0.1:$tftp_port/pxelinux.0"
    say "Writing is off, so an upload is refused:"
    echo "upload" >"$DEMO_ROOT/upload.txt"
    run curl -sS --max-time 10 -T demo-root/upload.txt "tftp://127.0.0.1:$tftp_port/upload.txt"
    varnftp tftp stop
    varnftp tftp status
fi
unset -f tftp_free_port
