#!/usr/bin/env bash
# varnftp chroot: listing, checking, resolving and editing the rule file, against a temporary
# root with accounts from nss_wrapper. Checks the output, the exit statuses, the bytes of the
# rule file after each edit, and that refused edits and dry runs write nothing.
# shellcheck disable=SC2033 # `run chroot check` runs the command's words, not chroot(8)
set -uo pipefail
cli=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
. "${VARN_SOURCE_DIR:?}/tests/support/shell_check.sh"
make_root
# The homes exist: a rule whose directory is missing draws a warning.
mkdir -p "$root"/{share/public/in,share/homes/clerk,share/homes/backup/ftp}
mkdir -p "$root"/share/homes/{guest,DOMAIN=OFFICE/boss}
mkdir -p "$root/root"
use_accounts "root:x:0:0::$root/root:/bin/false
clerk:x:501:100::$root/share/homes/clerk:/bin/false
backup:x:502:100::$root/share/homes/backup:/bin/false
guest:x:503:65534::$root/share/homes/guest:/bin/false
OFFICE\\boss:x:10002:30000::$root/share/homes/DOMAIN=OFFICE/boss:/bin/false" 'users:x:100:clerk,backup
nogroup:x:65534:
OFFICE\staff:x:30000:OFFICE\boss'
printf '[public]\npath=%s/share/public\n' "$root" >"$root/etc/varn/shares.conf"
printf 'userHomeEnable="yes"\nftpUserChroot="yes"\n' >"$root/etc/varninfo.conf"
rules=$root/usr/varn/etc/ftpchrootrule.conf

run() { "$cli" --root "$root" "$@" 2>&1; echo "exit $?"; }
json() { "$cli" --root "$root" --json "$@" | jq -c "${JQ:-.}"; }
set_rules() { printf "$1" >"$rules"; }

# ---- list ----
check_eq "list without rules" "No chroot rules.
exit 0" "$(run chroot list)"
set_rules 'user:501:/home\ngarbage\ngroup:100:/public/in\nuser:9999:/home\n'
check_eq "list names the principals and the ignored lines" "POS  KIND   ID    NAME   TARGET
1    user   501   clerk  /home
2    group  100   users  /public/in
3    user   9999  -      /home
Line 2 of the rule file is not a rule and is ignored: 'garbage' (see varnftp chroot check)
exit 0" "$(run chroot list)"
check_eq "list as JSON" '{"ignored":[{"line-number":2,"text":"garbage"}],"rules":[{"id":501,"kind":"user","line":"user:501:/home","name":"clerk","position":1,"target":"/home"},{"id":100,"kind":"group","line":"group:100:/public/in","name":"users","position":2,"target":"/public/in"},{"id":9999,"kind":"user","line":"user:9999:/home","name":null,"position":3,"target":"/home"}]}' \
    "$(json chroot list)"
set_rules 'user:501:/home\x1b[2J\n'
check_eq "control characters of a target are escaped in the table" 'POS  KIND  ID   NAME   TARGET
1    user  501  clerk  /home\x1b[2J
exit 0' "$(run chroot list)"

# ---- check ----
# (a CR LF line ending is a line ending, as for the library: line 10 is fine)
set_rules 'user:501:/home\ngarbage\nUser:501:/home\nuser:501:/home\nuser:9999:/home\nuser:502:/home/../backup\nuser:503:/nosuch\nuser:503:x\ngroup::/public\nuser:502:/public\r\n\n'
out=$(run chroot check)
for expected in \
    "^line 2 'garbage': not-a-rule: .*does not have the three fields kind:id:target$" \
    "^line 3 'User:501:/home': kind: its kind 'User' is neither user nor group; the library reads it as a group rule for the gid 501$" \
    "^line 3 'User:501:/home': dead-account: no group has the gid 501: every FTP and SFTP login that reaches this rule is refused$" \
    "^line 4 'user:501:/home': duplicate: it repeats line 1$" \
    "^line 5 'user:9999:/home': dead-account: no user has the uid 9999$" \
    "^line 6 'user:502:/home/../backup': target: its target '/home/../backup' has a .. segment" \
    "^line 7 'user:503:/nosuch': target: its target names the share 'nosuch', which does not exist" \
    "^line 8 'user:503:x': target: its target 'x' is shorter than two characters" \
    "^line 9 'group::/public': empty-id: its id is empty, which the library reads as the gid 0$" \
    "^line 11 '': not-a-rule: .*the line is empty$" \
    "^11 problems in 11 lines of .*ftpchrootrule.conf \(9 rules\)\.$" \
    "^exit 1$"; do
    check_match "check: $expected" "$expected" "$out"
done
check_eq "check problems as JSON" '["not-a-rule","kind","dead-account","duplicate","dead-account","target","target","target","empty-id","dead-account","not-a-rule"]' \
    "$(JQ='[.problems[].problem]' json chroot check)"
set_rules 'user:501:/home\ngroup:100:/public/in\n'
check_eq "a clean file" "No problems in 2 lines of $rules (2 rules).
exit 0" "$(run chroot check)"
rm -f "$rules"
check_eq "no file" "No problems in 0 lines of $rules (0 rules).
exit 0" "$(run chroot check)"
# A NUL byte in a rule line: no reader takes the text before it for a rule, and no edit writes
# that shorter text back (it would confine the clerk to the share's top).
printf 'user:501:/public/in\0side\nuser:502:/home\n' >"$rules"
out=$(run chroot check)
check_match "check: a line holding a NUL byte" \
    "^line 1 'user:501:/public/in\\\\x00': not-a-rule: .*it holds a NUL byte" "$out"
check_match "check: the NUL line is a problem" "^exit 1$" "$out"
run chroot add guest >/dev/null
check_eq "an edit drops the NUL line rather than write it shortened" \
    "user:503:/home
user:502:/home" "$(cat "$rules")"
# A rule naming the uid 0 confines nobody: root is never confined (an empty uid is 0 too).
set_rules 'user:0:/home\nuser::/public\ngroup:0:/public\n'
out=$(run chroot check)
check_match "check: a rule naming the uid 0" \
    "^line 1 'user:0:/home': root: it names the uid 0, which is never confined \(a chroot cannot hold root\): the rule confines nobody$" "$out"
check_eq "check: the problems of rules naming the uid 0 (not a gid 0), as JSON" \
    '[[1,"root"],[2,"empty-id"],[2,"root"],[3,"dead-account"]]' \
    "$(JQ='[.problems[] | [.["line-number"], .problem]]' json chroot check)"
# root's path needs no rule file: one that cannot be read fails everyone else's.
rm -f "$rules"
mkdir "$rules"
check_eq "path of root, with a rule file that cannot be read" "root is not confined: its uid is 0, which no rule confines (a chroot cannot hold root)
exit 0" "$(run chroot path root)"
check_match "path of another account, with a rule file that cannot be read" \
    "^varnftp: chroot path: cannot read the chroot rules" "$(run chroot path clerk)"
rmdir "$rules"

# ---- path and who ----
set_rules 'group:100:/public/in\nuser:501:/home\nuser:503:/home/../x\n'
check_eq "path through a group rule" "clerk: $root/share/public/in (share, rule 1 'group:100:/public/in')
exit 0" "$(run chroot path clerk)"
check_eq "path as JSON" "{\"confined\":true,\"home\":false,\"path\":\"$root/share/public/in\",\"rule\":{\"id\":100,\"kind\":\"group\",\"line\":\"group:100:/public/in\",\"name\":\"users\",\"position\":1,\"target\":\"/public/in\"},\"user\":\"clerk\",\"user-chroot\":true}" \
    "$(json chroot path clerk)"
check_eq "path of a user without a rule" "OFFICE\\boss is not confined
exit 0" "$(run chroot path 'OFFICE\boss')"
check_eq "path of a refused user" "varnftp: chroot path: 'guest' cannot be confined: the rule is invalid ('user:503:/home/../x'); the FTP server refuses the login; see varnftp chroot check
exit 1" "$(run chroot path guest)"
check_eq "path of no user" "varnftp: chroot path: no such user: 'nosuch'
exit 1" "$(run chroot path nosuch)"
# (columns as wide as the root's path: compared with runs of blanks squeezed)
# (SFTP, disabled here, refuses whom the rules confine)
check_eq "who, every account" "NAME TYPE FTP SFTP RULE
OFFICE\\boss domain not confined not confined -
backup local $root/share/public/in refused: the SFTP service is disabled 1 group:100:/public/in
clerk local $root/share/public/in refused: the SFTP service is disabled 1 group:100:/public/in
guest local refused: the rule is invalid ('user:503:/home/../x') refused: the rule is invalid ('user:503:/home/../x') 3 user:503:/home/../x
exit 0" "$(run chroot who | tr -s ' ')"
check_eq "who, named accounts; an unknown one is skipped" "varnftp: chroot who: skipped 'nosuch': no such user
NAME TYPE FTP SFTP RULE
clerk local $root/share/public/in refused: the SFTP service is disabled 1 group:100:/public/in
exit 1" "$(run chroot who nosuch clerk | tr -s ' ')"
check_eq "who as JSON" '{"ftp":{"directory":null,"home":null,"reason":"the rule is invalid ('"'"'user:503:/home/../x'"'"')","state":"refused"},"name":"guest","rule":3,"sftp":{"directory":null,"home":null,"reason":"the rule is invalid ('"'"'user:503:/home/../x'"'"')","state":"refused"},"type":"local","uid":503}' \
    "$(JQ='.accounts[] | select(.name == "guest") | .rule = .rule.position' json chroot who)"
sed -i 's/^ftpUserChroot=.*/ftpUserChroot="no"/' "$root/etc/varninfo.conf"
out=$(run chroot who clerk)
check_match "who says nobody is confined while the switch is off" \
    '^The FTP user chroot switch is off: nobody is confined over FTP or SFTP ' "$out"
check_match "and shows nobody confined, naming the rule that would decide" \
    '^clerk +local +not confined +not confined +1 group:100:/public/in$' "$out"
check_eq "who as JSON, switch off" "false" "$(JQ='.["user-chroot"]' json chroot who clerk)"
sed -i 's/^ftpUserChroot=.*/ftpUserChroot="yes"/' "$root/etc/varninfo.conf"
# A group the directory does not know, ahead of the accounts' rules: nobody who reaches it is
# let past (who asks the same lookups a login does), in the report as at the login.
cp "$rules" "$rules.kept"
set_rules 'user:501:/home\ngroup:9999:/public\ngroup:100:/public/in\n'
out=$(run chroot who clerk backup | tr -s ' ')
check_match "who: a user rule ahead of an unknown group decides" "^clerk local $root/share/homes/clerk " "$out"
check_match "who: an unknown group's rule refuses whom it could decide" \
    "^backup local refused: the directory cannot say whether backup is a member of group 9999 \(the rule 'group:9999:/public'\): it answers that no group has that gid refused: " "$out"
check_match "and the login's own decision says the same" \
    "^varnftp: chroot path: 'backup' cannot be confined: the directory cannot say whether backup is a member of group 9999" \
    "$(run chroot path backup)"
mv "$rules.kept" "$rules"

# ---- add ----
set_rules 'group:100:/public/in\n'
check_eq "add puts home rules in front, skips and lists unknown names" "Added rule 1 'user:501:/home' (user clerk)
Added rule 2 'user:502:/home' (user backup)
varnftp: chroot add: skipped 'nosuch': no such user
exit 1" "$(run chroot add clerk nosuch backup)"
check_eq "the rules after add" "user:501:/home
user:502:/home
group:100:/public/in" "$(cat "$rules")"
check_eq "a repeated add changes nothing" "Unchanged: clerk: already confined to the home directory by rule 1
The rules need no change.
exit 0" "$(run chroot add clerk)"
set_rules 'group:100:/public/in\nuser:501:/home\n'
check_eq "a home rule behind a deciding rule moves to the front" "Moved rule 2 'user:501:/home' (user clerk) to position 1
exit 0" "$(run chroot add clerk)"
check_eq "moved, not doubled" "user:501:/home
group:100:/public/in" "$(cat "$rules")"

# ---- confine, remove, move ----
set_rules 'user:501:/home\n'
check_eq "confine a group at the end" "Added rule 2 'group:100:/public/in' (group users)
exit 0" "$(run chroot confine group users /public/in --at last)"
check_eq "confine a user at a position, with a note when it does not decide" "Added rule 2 'user:501:/public' (user clerk)
Note: rule 1 'user:501:/home' comes first for 'clerk', so the new rule does not decide where the user is confined
exit 0" "$(run chroot confine user clerk /public --at 2)"
check_eq "confine at the front by default" "Added rule 1 'user:502:/home/ftp' (user backup)
exit 0" "$(run chroot confine user backup /home/ftp)"
check_eq "the rules after confine" "user:502:/home/ftp
user:501:/home
user:501:/public
group:100:/public/in" "$(cat "$rules")"
check_eq "move" "Moved rule 4 'group:100:/public/in' (group users) to position 1
exit 0" "$(run chroot move 4 --to first)"
check_eq "move by line" "Moved rule 3 'user:501:/home' (user clerk) to position 4
exit 0" "$(run chroot move user:501:/home --to last)"
check_eq "the rules after move" "group:100:/public/in
user:502:/home/ftp
user:501:/public
user:501:/home" "$(cat "$rules")"
check_eq "remove by position and by line" "Removed rule 2 'user:502:/home/ftp' (user backup)
Removed rule 3 'user:501:/public' (user clerk)
exit 0" "$(run chroot remove 2 user:501:/public)"
check_eq "the rules after remove" "group:100:/public/in
user:501:/home" "$(cat "$rules")"
check_eq "confine and remove as JSON" '[[{"id":502,"kind":"user","line":"user:502:/public","name":"backup","position":3,"reason":null,"target":"/public"}],[],false]' \
    "$(JQ='[.added, .removed, ."dry-run"]' json chroot confine user backup /public --at 3)"

# Refused edits: exit 2, the file untouched.
cp "$rules" "$root/before"
refused() {
    local name=$1 pattern=$2
    shift 2
    local out
    out=$(run "$@")
    check_match "$name: refused" "^varnftp: chroot [a-z-]+: $pattern" "$out"
    check_match "$name: exit 2" '^exit 2$' "$out"
    check_eq "$name: nothing written" "$(cat "$root/before")" "$(cat "$rules")"
}
refused "confine of no user" "no such user: 'nosuch'" chroot confine user nosuch /home
refused "confine of no group" "no such group: 'nosuch'" chroot confine group nosuch /public
refused "confine with ..$" "the rule cannot confine anyone: its target '/public/\.\./\.\.' has a \.\. segment" \
    chroot confine user clerk /public/../..
refused "confine to a missing share" "the rule cannot confine anyone: its target names the share 'nosuch', which does not exist" \
    chroot confine user clerk /nosuch/x
refused "confine with a relative target" "the rule cannot confine anyone: its target 'home' does not start with /" \
    chroot confine user clerk home
refused "confine with a line break" "the rule cannot confine anyone: its target '/home\\\\x0a' holds control characters" \
    chroot confine user clerk $'/home\n'
refused "confine at a position past the end" "--at must lie from 1 to 4, not '9' \(or first or last\)" \
    chroot confine user clerk /public --at 9
refused "confine at a word" "--at must be a whole number" chroot confine user clerk /public --at middle
refused "confine of a rule that stands elsewhere" "the rule 'user:501:/home' is already rule 2; varnftp chroot move 2 --to first moves it" \
    chroot confine user clerk /home
refused "remove of a missing position" "a rule position must lie from 1 to 3, not '7' \(see varnftp chroot list\)" \
    chroot remove 1 7
refused "remove of a missing line" "no rule 'user:1:/home' in the rule file" chroot remove user:1:/home
refused "move of a missing position" "a rule position must lie from 1 to 3" chroot move 0 --to 1
refused "move past the end" "--to must lie from 1 to 3, not '4'" chroot move 1 --to 4
refused "set with an unknown name" "no such user: 'nosuch'; the rule set was not replaced" chroot set clerk,nosuch
refused "set with an empty name" "the list 'clerk,,backup' holds an empty name" chroot set clerk,,backup
refused "delete-id with a leading zero" "a uid must be written without leading zeros, as 501 \(not '0501'\)" \
    chroot delete-id user 0501
refused "delete-id beyond 32 bits" "a gid must lie from 0 to 4294967295" chroot delete-id group 4294967296
check_eq "an unknown kind is a usage error" "exit 2" "$(run chroot delete share x | tail -n 1)"

# Dry runs: the report, nothing written.
check_eq "a dry run reports and writes nothing" "Would add rule 1 'user:502:/home' (user backup)
(dry run: nothing was written)
exit 0" "$(run chroot add backup --dry-run)"
check_eq "dry run: nothing written" "$(cat "$root/before")" "$(cat "$rules")"
check_eq "dry run as JSON" '[true,false,["user:502:/home","group:100:/public/in","user:501:/home","user:502:/public"]]' \
    "$(JQ='[."dry-run", .changed, [.rules[].line]]' json chroot add backup --dry-run)"

# ---- set, delete, delete-id, prune ----
set_rules 'group:100:/public/in\nuser:501:/home\ngarbage\n'
check_eq "set replaces the whole set and says what it removed" "Removed rule 1 'group:100:/public/in' (group users)
Added rule 2 'user:10002:/home' (user OFFICE\\boss)
Dropped line 3 of the rule file, which is not a rule: 'garbage'
exit 0" "$(run chroot set 'clerk,OFFICE\boss,clerk')"
check_eq "the new set" "user:501:/home
user:10002:/home" "$(cat "$rules")"
check_eq "set with an empty text removes every rule" "Removed rule 1 'user:501:/home' (user clerk)
Removed rule 2 'user:10002:/home' (user OFFICE\\boss)
exit 0" "$(run chroot set '')"
check_eq "an empty set" "" "$(cat "$rules")"

set_rules 'user:501:/home\ngroup:501:/public\nuser:501:/public\nuser:502:/home\n'
check_eq "delete removes every rule of the kind, skips unknown names" "Removed rule 1 'user:501:/home' (user clerk)
Removed rule 3 'user:501:/public' (user clerk)
Unchanged: guest: has no user rule
varnftp: chroot delete: skipped 'nosuch': no such user
exit 1" "$(run chroot delete user clerk nosuch guest)"
check_eq "delete-id" "Removed rule 2 'user:502:/home' (user backup)
Unchanged: 7: no user rule has this id
exit 0" "$(run chroot delete-id user 502 7)"
check_eq "the rules after the deletions" "group:501:/public" "$(cat "$rules")"

set_rules 'user:501:/home\nuser:9999:/home\nuser:10002:/home\ngroup:30000:/public\ngroup:100:/public\n'
cp "$rules" "$root/before"
check_eq "prune --dry-run says what it would remove, and why" "Would remove rule 2 'user:9999:/home' (user without an account): no user has the uid 9999
Would remove rule 3 'user:10002:/home' (user OFFICE\\boss): 'OFFICE\\boss' is a domain account
Would remove rule 4 'group:30000:/public' (group OFFICE\\staff): 'OFFICE\\staff' is a domain group
(dry run: nothing was written)
exit 0" "$(run chroot prune --dry-run)"
check_eq "prune dry run: nothing written" "$(cat "$root/before")" "$(cat "$rules")"
check_eq "prune as JSON" '["no user has the uid 9999","'"'"'OFFICE\\boss'"'"' is a domain account","'"'"'OFFICE\\staff'"'"' is a domain group"]' \
    "$(JQ='[.removed[].reason]' json chroot prune)"
check_eq "what prune left" "user:501:/home
group:100:/public" "$(cat "$rules")"

# ---- ways to a rule's directory that an account other than root chose ----
# A share's folder in a folder clerk owns (another share's folder, which may be writable: it is
# a base), a share that is a link backup made, and a home that is "/".
mkdir -p "$root/share/outer/inner"
chown 501:100 "$root/share/outer"
ln -s "$root/share/public" "$root/share/mine"
chown -h 502:100 "$root/share/mine"
printf '[public]\npath=%s/share/public\n[outer]\npath=%s/share/outer\n[inner]\npath=%s/share/outer/inner\n[mine]\npath=%s/share/mine\n' \
    "$root" "$root" "$root" "$root" >"$root/etc/varn/shares.conf"
use_accounts "$(cat "$root/nss/passwd")
rootish:x:504:100::/:/bin/false" "$(cat "$root/nss/group")"
set_rules 'user:503:/inner\nuser:502:/mine\nuser:504:/home\nuser:501:/outer\n'
folder_words="the folder $root/share/outer on the way to the rule's directory may be written by its owner clerk \\(uid 501\\), who could replace $root/share/outer/inner with a directory or a link of their choice"
link_words="$root/share/mine on the way to the rule's directory is a symbolic link owned by backup \\(uid 502\\), not by root"
machine_words="the confinement would be the whole machine: / is the root of the file system"
out=$(run chroot check)
for expected in \
    "^line 1 'user:503:/inner': unsafe-path: its directory '$root/share/outer/inner' cannot be trusted: $folder_words: the FTP and SFTP logins it decides for are refused$" \
    "^line 2 'user:502:/mine': unsafe-path: its directory '$root/share/mine' cannot be trusted: $link_words: the FTP and SFTP logins it decides for are refused$" \
    "^line 3 'user:504:/home': unsafe-path: the home directory '/' cannot be trusted: $machine_words: the FTP and SFTP logins it decides for are refused$" \
    "^3 problems in 4 lines of .*ftpchrootrule.conf \(4 rules\)\.$" \
    "^exit 1$"; do
    check_match "check names the way: $expected" "$expected" "$out"
done
check_eq "check names the way as JSON" \
    "[[1,\"writable-folder\",\"$root/share/outer\",\"$root/share/outer/inner\",[\"owner:501:clerk\"]],[2,\"foreign-link\",\"$root/share/mine\",null,[\"link-owner:502:backup\"]],[3,\"whole-machine\",\"/\",null,[]]]" \
    "$(JQ='[.problems[] | [."line-number", .way.hazard, .way.path, .way.entry, [.way.accounts[] | "\(.kind):\(.id):\(.name)"]]]' json chroot check)"
out=$(run chroot who guest backup rootish clerk | tr -s ' ')
check_match "who refuses the share's folder that clerk may replace" \
    "^guest local refused: $folder_words \('user:503:/inner'\) refused: " "$out"
check_match "who refuses the share that is backup's link" "^backup local refused: $link_words" "$out"
check_match "who refuses a home that is /" "^rootish local refused: $machine_words \('user:504:/home'\)" "$out"
check_match "a writable share's folder is no hazard for its own rule" \
    "^clerk local $root/share/outer refused: the SFTP service is disabled 4 user:501:/outer$" "$out"
check_match "who as JSON says why" "^the folder $root/share/outer on the way" \
    "$(JQ='.accounts[0].ftp.reason' json chroot who guest | tr -d '"')"
check_match "path says why" \
    "^varnftp: chroot path: 'rootish' cannot be confined: $machine_words \('user:504:/home'\); the FTP server refuses the login" \
    "$(run chroot path rootish)"
check_match "confine warns of the way" \
    "^varnftp: chroot confine: warning: its directory '$root/share/outer/inner' cannot be trusted: $folder_words: every FTP and SFTP login the rule decides for is refused \(varnftp chroot check lists such rules\)$" \
    "$(run chroot confine user backup /inner --dry-run)"
chown root:root "$root/share/outer"
rm "$root/share/mine"
printf '[public]\npath=%s/share/public\n' "$root" >"$root/etc/varn/shares.conf"

# ---- the file itself ----
chmod 0640 "$rules"
run chroot add backup >/dev/null
check_eq "an edit keeps the file's mode" "640" "$(stat -c %a "$rules")"
check_eq "no temporary file is left" "ftpchrootrule.conf ftpchrootrule.conf.lock" \
    "$(ls "$root/usr/varn/etc" | tr '\n' ' ' | sed 's/ $//')"

# Editors at the same time: each command either added its rule or failed saying the rules
# kept changing; no rule is lost either way.
set_rules ''
pids=()
for i in $(seq 1 8); do
    "$cli" --root "$root" chroot confine user clerk "/public/in/d$i" --at last \
        >"$root/editor$i.out" 2>&1 &
    pids+=($!)
done
lost=0
for i in $(seq 1 8); do
    wait "${pids[$((i - 1))]}"
    status=$?
    if [ "$status" -eq 0 ]; then
        grep -qx "user:501:/public/in/d$i" "$rules" || lost=$((lost + 1))
    elif ! grep -q 'other programs changed them 10 times' "$root/editor$i.out"; then
        lost=$((lost + 1))
        cat "$root/editor$i.out"
    fi
done
check_eq "concurrent editors lose no rule" "0" "$lost"
check_match "most concurrent editors get through" '^[5-8]$' "$(grep -c /public/in/d "$rules")"


# ---- every account, more of them than a process may hold descriptors ----
# A report decides each account as a login does and keeps nothing open past its row: with 300
# confined accounts and 64 descriptors, every one is confined (uids past the listings' range
# too, which only their rules name).
passwd='' rule_text=''
for i in $(seq 1 300); do
    uid=$((i <= 150 ? 1000 + i : 100000 + i))
    mkdir -p "$root/share/many/m$i"
    passwd+="m$i:x:$uid:100::$root/share/many/m$i:/bin/false"$'\n'
    rule_text+="user:$uid:/home"$'\n'
done
use_accounts "${passwd%$'\n'}" 'users:x:100:'
printf '%s' "$rule_text" >"$rules"
out=$(ulimit -n 64 && "$cli" --root "$root" chroot who 2>&1)
check_eq "who confines every account past the descriptors' limit" "300 0" \
    "$(grep -c ' (home) ' <<<"$out") $(grep -c 'cannot be examined' <<<"$out")"
check_eq "who as JSON too" "300" \
    "$(ulimit -n 64 && "$cli" --root "$root" --json chroot who |
        jq '[.accounts[] | select(.ftp.state == "confined")] | length')"
check_eq "check finds every home past the descriptors' limit" "No problems in 300 lines of $rules (300 rules).
exit 0" "$(ulimit -n 64 && run chroot check)"

summary
