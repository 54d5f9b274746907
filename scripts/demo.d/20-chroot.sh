# The chroot rule set: confine users, see where they land, edit and prune the rules.
echo
echo "== Chroot rules =="
varnftp chroot list
varnftp chroot add clerk backup 'OFFICE\clerk' nosuchuser
varnftp chroot list
varnftp chroot path clerk
varnftp chroot path guest

# Rules on shares come from other tools; here one confines the group "users" (100) to a folder
# of the share "public", behind the home rules, and one names a uid that no account has.
printf 'group:100:/public/incoming\nuser:9999:/home\n' >>"$DEMO_ROOT/usr/varn/etc/ftpchrootrule.conf"
varnftp chroot list
varnftp chroot delete user backup
varnftp chroot path backup
varnftp --json chroot path backup

# Drop the domain account's rule and the stale one; then replace the whole set.
varnftp chroot prune
varnftp --json chroot list
varnftp chroot set 'clerk,OFFICE\boss,clerk@corp.example'
varnftp chroot list
varnftp chroot delete-id user 10002 20001
varnftp chroot list
varnftp chroot path nosuchuser
