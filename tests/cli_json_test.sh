#!/usr/bin/env bash
# --json across the commands: every command, succeeding or failing, prints exactly one JSON
# object, and a field has one type wherever it appears (null aside), in every command; the
# fields that were strings or numbers in one command and not in another are pinned.
set -uo pipefail
cli=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
. "${VARN_SOURCE_DIR:?}/tests/support/shell_check.sh"
make_root
unset SSH_CONNECTION # sftp set port= refuses to move the port an SSH session came in on
mkdir -p "$root"/{share/public,share/pxe}
use_accounts 'clerk:x:501:100::/share/homes/clerk:/bin/false
backup:x:502:100::/share/homes/backup:/bin/false
ftp:x:504:65534::/share/homes/ftp:/bin/false
OFFICE\boss:x:10002:30000::/share/homes/DOMAIN=OFFICE/boss:/bin/false' 'users:x:100:clerk,backup
nogroup:x:65534:
OFFICE\staff:x:30000:OFFICE\boss'
printf '[public]\npath=%s/share/public\n' "$root" >"$root/etc/varn/shares.conf"
printf 'userHomeEnable="yes"\nftpport="2121"\nsftpPort="2222"\ndomainjoined="yes"\nenableduserhome="yes"\n' \
    >"$root/etc/varninfo.conf"
printf 'user:501:/home\ngroup:100:/public\nuser:9999:/home\nnot a rule\n' >"$root/usr/varn/etc/ftpchrootrule.conf"
printf '#!/bin/sh\nexit 0\n' >"$root/etc/init.d/tftp"
chmod 755 "$root/etc/init.d/tftp"

# Each command line once; failures and refusals included.
commands=(
    "rule format user 501 /home"
    "rule parse group:100:/public"
    "rule name user:501:/home"
    "rule parse user:12ab:/home"
    "chroot list"
    "chroot check"
    "chroot path clerk"
    "chroot path nosuch"
    "chroot who"
    "chroot who clerk nosuch"
    "chroot users"
    "chroot others"
    "chroot add clerk backup nosuch --dry-run"
    "chroot confine group users /public/in --at last"
    "chroot move 1 --to last"
    "chroot remove 1 --dry-run"
    "chroot set clerk --dry-run"
    "chroot delete user clerk --dry-run"
    "chroot delete-id user 501 --dry-run"
    "chroot prune --dry-run"
    "chroot confine user clerk /nosuch"
    "ftp show"
    "ftp set port=2200 low-port=30000 high-port=30100"
    "ftp set port=0021"
    "ftp utf8"
    "ftp fips on"
    "ftp timeout"
    "ftp timeout 600"
    "ftp shares"
    "ftp listen"
    "ftp listen 127.0.0.1"
    "ftp external none"
    "ftp tls-reuse off"
    "ftp status"
    "accounts show"
    "accounts set ldap-bound=on"
    "share list"
    "share add docs /"
    "share remove nosuch"
    "sftp set port=2222"
    "sftp show"
    "sftp alive"
    "sftp chrooted clerk"
    "sftp reload"
    "tftp show"
    "tftp set timeout=5 allow-all-clients=off client-from=10.0.0.1 client-to=10.0.0.9"
    "tftp set timeout=0"
    "tftp status"
    "tftp start"
    "fpt show"
    "help chroot"
    "--version"
)
: >"$root/types"
for command in "${commands[@]}"; do
    # shellcheck disable=SC2086
    out=$("$cli" --root "$root" --json $command 2>"$root/stderr")
    status=$?
    check "varnftp --json $command: not one JSON object: $out" \
        test "$(jq -s 'length == 1 and (.[0] | type) == "object"' <<<"$out" 2>/dev/null)" = true ||
        continue
    check_no_match "varnftp --json $command: a message on stderr" '^varnftp' \
        "$(cat "$root/stderr")" || continue
    if [ "$status" -ge 1 ] && [ "$(jq 'has("error")' <<<"$out")" = true ]; then
        check_eq "varnftp --json $command: error.status is the exit status" "$status" \
            "$(jq .error.status <<<"$out")" || continue
    fi
    # "field type" for every object field, and "field[] type" for the items of a list field.
    jq -r --arg c "$command" '
        paths as $p
        | ($p | map(select(type == "string")) | last) as $field
        | select($field != null)
        | (if ($p | last | type) == "number" then $field + "[]" else $field end) as $name
        | select(($p | last | type) == "string" or ($p | last | type) == "number")
        | "\($name) \(getpath($p) | type) \($c)"' <<<"$out" >>"$root/types"
done

# One type per field across every command (null aside).
check "fields were seen" test -s "$root/types"
conflicts=$(awk '$2 != "null" { seen[$1 " " $2] = 1 } END { for (k in seen) { split(k, a, " "); n[a[1]]++; t[a[1]] = t[a[1]] " " a[2] } for (f in n) if (n[f] > 1) print f t[f] }' "$root/types")
check_eq "fields with more than one type (FIELD TYPES...)" "" "$conflicts" ||
    while read -r field types; do
        echo "the field '$field' has the types $types:"
        grep -E "^$(sed 's/[][]/\\&/g' <<<"$field") " "$root/types" | grep -v ' null ' | sort -u -k2,2 | head -n 4
    done <<<"$conflicts" >&2

# always_of_type FIELD TYPE: the field appears with that type, and with no other but null.
always_of_type() {
    grep -q "^$1 $2 " "$root/types" &&
        ! awk -v f="$1" -v t="$2" '$1 == f && $2 != t && $2 != "null"' "$root/types" | grep -q .
}

# Fields that must have one type in particular.
while read -r field type; do
    check "the field '$field' is not always $type" always_of_type "$field" "$type"
done <<'EOF'
port number
id number
position number
status number
code number
timeout number
running boolean
enabled boolean
user-chroot boolean
chrooted boolean
alive boolean
line string
rules array
skipped array
error object
EOF

summary
