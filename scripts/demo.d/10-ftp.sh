# shellcheck shell=bash
# FTP settings: the whole record, a few fields changed, the values refused rather than stored
# otherwise, the single switches, the timeout and the shares open to FTP.
chapter "FTP settings"
say "The FTP server's settings are one record in demo-root/etc/varninfo.conf; ftp set changes" \
    "the named fields and prints each one's old and new value."
varnftp ftp show
varnftp ftp set port=2121 anonymous-login=yes "anonymous-root=$DEMO_ROOT/share/public" \
    low-port=30000 high-port=30100
say "A value the library would store otherwise is refused, and nothing is written: a passive" \
    "port at or below 1024 would clear the whole range, a port with leading zeros would be cut" \
    "to the record's 7 characters."
varnftp ftp set low-port=1024
varnftp ftp set port=00000021
varnftp ftp set port=ftp
varnftp ftp set service-mode=3
say "The user chroot switch turns the chroot rules on for FTP; it needs user home directories," \
    "which the demo's settings have on."
varnftp ftp set user-chroot=yes
varnftp --json ftp show
say "Four switches and the timeout are settings of their own:"
varnftp ftp utf8
varnftp ftp utf8 on
varnftp ftp fips off
varnftp ftp timeout 600
varnftp ftp timeout 9000
say "The shares FTP may serve (pxe is closed to the account ftp):"
varnftp ftp shares
