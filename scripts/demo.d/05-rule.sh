# Single rule lines: format one, parse it back, and see whom it names.
echo
echo "== Chroot rule lines =="
varnftp rule format user 501 /home
varnftp rule parse 'group:100:/public/in:box'
varnftp rule name 'user:501:/home'
varnftp --json rule name 'group:100:/public'
varnftp rule parse 'user:12ab:/home'
