# shellcheck shell=bash
# Single rule lines: format one, parse it back, and see whom it names.
chapter "Chroot rule lines"
say "A chroot rule is one line kind:id:target. It confines a user (kind user, the uid) or every" \
    "member of a group (kind group, the gid) to a target: /home is each user's own home" \
    "directory, /public/incoming a folder of the share public."
varnftp rule format user 501 /home
varnftp rule parse 'group:100:/public/in:box'
varnftp rule name 'user:501:/home'
varnftp --json rule name 'group:100:/public'
say "A line that is not a rule is said so, with the reason:"
varnftp rule parse 'user:12ab:/home'
say "A rule that could confine nobody is refused before it is made (a .. would climb out of" \
    "the home):"
varnftp rule format user 501 /home/../etc
