#!/usr/bin/env bash
# varnftp chroot: the command against a temporary root, with accounts from nss_wrapper.
set -uo pipefail
cli=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{usr/varn/etc,etc/varn,nss,share/public}
cat >"$root/nss/passwd" <<'EOF'
clerk:x:501:100::/share/homes/clerk:/bin/false
backup:x:502:100::/share/homes/backup:/bin/false
guest:x:503:65534::/share/homes/guest:/bin/false
OFFICE\boss:x:10002:30000::/share/homes/DOMAIN=OFFICE/boss:/bin/false
EOF
cat >"$root/nss/group" <<'EOF'
users:x:100:clerk,backup
nogroup:x:65534:
OFFICE\staff:x:30000:OFFICE\boss
EOF
printf '[public]\npath=%s/share/public\n' "$root" >"$root/etc/varn/shares.conf"
export LD_PRELOAD=${NSS_WRAPPER_LIBRARY:?} NSS_WRAPPER_PASSWD=$root/nss/passwd
export NSS_WRAPPER_GROUP=$root/nss/group
rules=$root/usr/varn/etc/ftpchrootrule.conf

passed=0
failed=0
# check NAME EXPECTED ACTUAL
check() {
    if [ "$2" == "$3" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL %s\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3"
    fi
}
run() { "$cli" --root "$root" "$@" 2>&1; echo "exit $?"; }

check "list without rules" "No chroot rules.
exit 0" "$(run chroot list)"

check "add warns about unknown names" "varnftp: no such user: nosuch (skipped)
exit 0" "$(run chroot add clerk nosuch backup)"
check "add puts the rules in front, in order" "user:501:/home
user:502:/home" "$(cat "$rules")"

printf 'group:100:/public/in\nuser:9999:/home\n' >>"$rules"
check "list names the principals" "KIND   ID    NAME    TARGET
user   501   clerk   /home
user   502   backup  /home
group  100   users   /public/in
user   9999  -       /home
exit 0" "$(run chroot list)"
check "list as JSON" '{"rules":[{"id":501,"kind":"user","name":"clerk","target":"/home"},{"id":502,"kind":"user","name":"backup","target":"/home"},{"id":100,"kind":"group","name":"users","target":"/public/in"},{"id":9999,"kind":"user","name":null,"target":"/home"}]}' \
    "$("$cli" --root "$root" --json chroot list | tr -d ' \n')"

check "path of a home rule" "clerk: /share/homes/clerk (home directory)
exit 0" "$(run chroot path clerk)"
check "path of a user without a rule" "guest is not confined
exit 0" "$(run chroot path guest)"
check "path as JSON" '{"confined":false,"home":null,"path":null,"user":"guest"}' \
    "$("$cli" --root "$root" --json chroot path guest | tr -d ' \n')"

check "delete by name" "exit 0" "$(run chroot delete user clerk)"
check "path through the group rule" "clerk: $root/share/public/in (share)
exit 0" "$(run chroot path clerk)"
check "path as JSON" "{\"confined\":true,\"home\":false,\"path\":\"$root/share/public/in\",\"user\":\"clerk\"}" \
    "$("$cli" --root "$root" --json chroot path clerk | tr -d ' \n')"

check "delete-id writes ids as the file does" "exit 0" "$(run chroot delete-id user 0502)"
check "prune drops the stale rule" "exit 0" "$(run chroot prune)"
check "what is left" "group:100:/public/in" "$(cat "$rules")"

check "delete-id refuses a non-decimal id" "varnftp: ID must be a decimal number below 2^32: 12ab
exit 2" "$(run chroot delete-id group 12ab)"
check "delete refuses another kind" "exit 2" "$(run chroot delete share x 2>&1 | tail -n 1)"

check "set replaces every rule" "exit 0" "$(run chroot set 'OFFICE\boss,backup')"
check "the new set" "user:10002:/home
user:502:/home" "$(cat "$rules")"
check "set with an empty text empties the set" "exit 0" "$(run chroot set '')"
check "an empty set" "" "$(cat "$rules")"

printf 'user:501:/home/../backup\n' >"$rules"
out=$(run chroot path clerk)
check "an invalid rule fails the resolution" "exit 1" "$(tail -n 1 <<<"$out")"

check "no such user" "varnftp: chroot path failed: error 0x0400 (varnsdk_user:58)
exit 1" "$(run chroot path nosuch | sed 's/varnsdk_user:[0-9]*/varnsdk_user:58/')"

chmod 0640 "$rules"
run chroot add clerk >/dev/null
check "an edit keeps the file's mode" "640" "$(stat -c %a "$rules")"
check "no temporary file is left" "ftpchrootrule.conf ftpchrootrule.conf.lock" \
    "$(ls "$root/usr/varn/etc" | tr '\n' ' ' | sed 's/ $//')"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
