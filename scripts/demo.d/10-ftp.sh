# FTP settings: the whole record, a few fields changed, the single switches, the timeout and
# the shares open to FTP ("pxe" is denied to the account ftp).
echo
echo "== FTP settings =="
varnftp ftp show
varnftp ftp set port=2121 anonymous-login=yes anonymous-root=/share/public low-port=30000 high-port=30100
varnftp --json ftp show
varnftp ftp set low-port=1024
varnftp ftp set port=ftp
varnftp ftp set user-chroot=yes service-mode=3
varnftp ftp set user-chroot=yes
varnftp ftp utf8
varnftp ftp utf8 on
varnftp ftp utf8
varnftp ftp fips off
varnftp ftp timeout
varnftp ftp timeout 600
varnftp ftp timeout 9000
varnftp ftp shares
varnftp --json ftp shares
