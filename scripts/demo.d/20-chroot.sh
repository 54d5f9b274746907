# shellcheck shell=bash
# The chroot rule set: confine users, see who lands where, add a group rule on a share, check
# and prune the rules, replace the whole set.
chapter "Chroot rules"
say "No rule yet: nobody is confined. chroot who shows every account and where FTP confines it."
varnftp chroot list
varnftp chroot who
say "Confine four users to their home directories; an unknown name is skipped and listed, and" \
    "the command exits 1 for it."
varnftp chroot add clerk backup 'OFFICE\clerk' nosuchuser
varnftp chroot add clerk
say "Confine the group users to the share public's incoming folder, behind the home rules: the" \
    "first rule that names a user or one of the user's groups decides, so clerk and backup stay" \
    "in their homes and only intern lands in the share."
varnftp chroot confine group users /public/incoming --at last
varnftp chroot confine user intern /home/ftp --at last
varnftp chroot list
varnftp chroot who
varnftp chroot path intern
varnftp --json chroot path clerk
say "The account intern leaves the appliance (the demo removes it from the accounts); its rule" \
    "stays behind, and chroot check points at it, with any other line that does not do what it" \
    "seems to."
run sed -i /^intern:/d demo-root/nss/passwd
varnftp chroot check
say "chroot prune removes the rules of accounts that no longer exist and of non-local" \
    "accounts, and says which and why; --dry-run shows it first."
varnftp chroot prune --dry-run
varnftp chroot prune
varnftp chroot list
say "Rules move, and go, by their position or their line:"
varnftp chroot move 2 --to first
varnftp chroot remove 'group:100:/public/incoming'
varnftp chroot list
say "chroot set replaces the whole set by home rules, and says what it removed:"
varnftp chroot set 'clerk,OFFICE\boss,clerk@corp.example' --dry-run
varnftp chroot set 'clerk,OFFICE\boss,clerk@corp.example'
varnftp chroot delete-id user 10002 20001
varnftp chroot who clerk backup
varnftp chroot path nosuchuser
