#!/usr/bin/env bash
# The words of the command line: unknown and missing command words named with the closest
# command and the group's commands, the help command, refused options and --root, and the
# exit statuses of the predicates and of commands that skipped names.
set -uo pipefail
cli=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
cli=$(cd "$(dirname "$cli")" && pwd)/$(basename "$cli")
. "${VARN_SOURCE_DIR:?}/tests/support/shell_check.sh"
make_root
mkdir -p "$root/share/public" "$root/share/homes/clerk"
use_accounts "clerk:x:501:100::$root/share/homes/clerk:/bin/false" 'users:x:100:clerk'

# expect STATUS REGEX ARGS...: the exit status, and stdout and stderr together matching REGEX.
expect() {
    local status=$1 pattern=$2
    shift 2
    local out rc
    out=$("$cli" --root "$root" "$@" 2>&1)
    rc=$?
    if [ "$rc" -eq "$status" ] && grep -Eq -- "$pattern" <<<"$out"; then
        pass
    else
        fail "$(printf 'varnftp %s: status %d (want %d), output:\n%s\n(want /%s/)' "$*" "$rc" \
            "$status" "$out" "$pattern")"
    fi
}

groups="commands: rule, chroot, ftp, certificate, sftp, sessions, accounts, share, tftp, help \(see varnftp help\)"
ftp="ftp commands: show, set, utf8, umask, ascii, fips, timeout, shares, start, stop, restart, status, check, service, listen, external, tls-reuse, banner, max-clients, allow, deny, anonymous-upload \(see varnftp help ftp\)"

# ---- Command words ----
while IFS='|' read -r status pattern args; do
    [ -z "$status" ] && continue
    # shellcheck disable=SC2086
    expect "$status" "$pattern" $args
done <<EOF
2|^varnftp: unknown command 'fpt' \(did you mean 'ftp'\?\); $groups$|fpt show
2|^varnftp: ftp: unknown command 'shwo' \(did you mean 'show'\?\); $ftp$|ftp shwo
2|^varnftp: chroot: unknown command 'lst' \(did you mean 'list'\?\); chroot commands: list, |chroot lst
2|^varnftp: tftp: unknown command 'strat' \(did you mean 'start'\?\); tftp commands: |tftp strat
2|^varnftp: chroot: unknown command 'confin' \(did you mean 'confine'\?\)|chroot confin
2|^varnftp: chroot: unknown command 'del' \(did you mean 'delete'\?\)|chroot del
2|^varnftp: unknown command 'xyzzy'; $groups$|xyzzy
2|^varnftp: a command is required; $groups$|
2|^varnftp: ftp: a command is required; $ftp$|ftp
2|^varnftp: unknown command 'fpt' \(did you mean 'ftp'\?\)|help fpt
2|^varnftp: ftp: unknown command 'sett' \(did you mean 'set'\?\)|help ftp sett
2|The following argument was not expected: extra \(see varnftp help ftp show\)$|ftp show extra
2|USER is required \(see varnftp help chroot add\)$|chroot add
2|--bogus|--bogus ftp show
2|KIND: share not in \{user,group\}|chroot delete share x
0|^Subcommands:$|help
0|^  chroot +The FTP chroot rules|help
0|^Usage: varnftp ftp \[OPTIONS\] SUBCOMMAND$|help ftp
0|^Usage: varnftp ftp set \[OPTIONS\] NAME=VALUE\.\.\.$|help ftp set
0|^Usage: varnftp ftp \[OPTIONS\] SUBCOMMAND$|ftp help
0|^Usage: varnftp ftp set \[OPTIONS\] NAME=VALUE\.\.\.$|ftp set --help
0|^Usage: varnftp chroot confine \[OPTIONS\] KIND NAME TARGET$|chroot confine -h
0|^varnftp 5\.0\.0$|--version
EOF
# A control character of a word is shown escaped, not sent to the terminal.
expect 2 "^varnftp: unknown command 'ft\\\\x1b\\[2Jp'; commands: " $'ft\e[2Jp'

# With --json the refusal is the one JSON object on stdout, and stderr stays empty.
out=$("$cli" --root "$root" ftp --json 2>"$root/stderr")
check_eq "the refusal as JSON" '[2,"ftp",null]' \
    "$(jq -c '[.error.status, .error.command, .error.code]' <<<"$out")"
check_eq "nothing on stderr with --json" "" "$(cat "$root/stderr")"

# The hidden completion command is not listed.
check_no_match "help lists the hidden completion command" completion "$("$cli" help)"

# ---- --root ----
touch "$root/plain-file"
for bad in "/nonexistent|'/nonexistent': No such file or directory" \
    "$root/plain-file|'$root/plain-file' is not a directory"; do
    out=$("$cli" --root "${bad%%|*}" ftp show 2>&1)
    check_eq "--root ${bad%%|*}" "exit 2: varnftp: ftp show: --root ${bad#*|}" "exit $?: $out"
done
out=$(cd "$root/.." && "$cli" --root "$(basename "$root")" chroot add clerk 2>&1)
check_eq "a relative --root is taken from the current directory: $out" "user:501:/home" \
    "$(cat "$root/usr/varn/etc/ftpchrootrule.conf" 2>/dev/null)"

# ---- Predicates: 0 true, 1 false, 3 cannot tell; a status as the LSB asks: 0, 3 stopped ----
cat >"$root/etc/init.d/tftp" <<'EOF'
#!/bin/sh
[ "$1" = status ] && { [ -e "$VARN_SYSROOT/running" ] || exit 3; }
EOF
chmod 755 "$root/etc/init.d/tftp"
expect 3 '^tftp stopped$' tftp status
touch "$root/running"
expect 0 '^tftp running$' tftp status
expect 0 '"running": true' --json tftp status
expect 1 '^SFTP is not alive$' sftp alive
expect 1 '"alive": false' --json sftp alive
printf 'user:501:/home\n' >"$root/usr/varn/etc/ftpchrootrule.conf"
expect 0 '^clerk has a home rule: confined to the home directory$' sftp chrooted clerk
expect 0 '^CLERK has a home rule: confined to the home directory$' sftp chrooted CLERK
expect 1 '^nobody has no home rule: not confined to the home directory by one \(a group rule or a rule to a share may still confine it: varnftp chroot who nobody\)$' sftp chrooted nobody
expect 0 '^No problems in 1 line of ' chroot check
printf 'user:501:/home\nuser:501:/home\n' >"$root/usr/varn/etc/ftpchrootrule.conf"
expect 1 "^line 2 'user:501:/home': duplicate: it repeats line 1$" chroot check
rm "$root/usr/varn/etc/ftpchrootrule.conf"
mkdir "$root/usr/varn/etc/ftpchrootrule.conf"
expect 3 "^varnftp: sftp chrooted: cannot tell whether 'clerk' is confined: the list of confined users cannot be read: .*; $root/usr/varn/etc/ftpchrootrule.conf: Is a directory$" sftp chrooted clerk
expect 3 "^varnftp: chroot check: cannot read the chroot rules from $root/usr/varn/etc/ftpchrootrule.conf: .*; $root/usr/varn/etc/ftpchrootrule.conf: Is a directory$" chroot check
rmdir "$root/usr/varn/etc/ftpchrootrule.conf"

# ---- Skipped names: exit 1 and listed; a name already as asked is not skipped ----
expect 1 "^varnftp: chroot add: skipped 'nosuch': no such user$" chroot add nosuch
expect 0 "^Added rule 1 'user:501:/home' \(user clerk\)$" chroot add clerk
expect 0 '^Unchanged: clerk: already confined' chroot add clerk
expect 1 "^varnftp: chroot delete: skipped 'nosuch': no such user$" chroot delete user nosuch
expect 1 "^varnftp: chroot delete: skipped 'nosuch': no such group$" chroot delete group nosuch
expect 1 "^varnftp: chroot who: skipped 'nosuch': no such user$" chroot who nosuch
out=$("$cli" --root "$root" --json chroot add nosuch)
check_eq "skipped names as JSON: $out" 'exit 1 [{"name":"nosuch","reason":"no such user"}]' \
    "exit $? $(jq -c .skipped <<<"$out")"

summary
