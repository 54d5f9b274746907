#!/usr/bin/env bash
# The bash completion generated from the command's definitions: the build's script is the
# command's own output, and it completes commands, options and declared words where a user
# types them.
set -uo pipefail
cli=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
script=${VARNFTP_COMPLETION:-${VARN_BUILD_DIR:?}/cli/varnftp.bash-completion}
. "${VARN_SOURCE_DIR:?}/tests/support/shell_check.sh"

check "$script is what varnftp completion bash prints" \
    test "$(cat "$script")" = "$("$cli" completion bash)"

# shellcheck source=/dev/null
source "$script"
# complete LINE: the candidates for the last word of LINE (ending in a blank: a new word).
complete_line() {
    read -ra COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    compopt() { :; } # only a completion run by readline may change its options
    _varnftp
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

make_work
mkdir -p "$work/demo-root"
while IFS='|' read -r line expected; do
    [ -z "$line" ] && continue
    line=${line//WORK/$work}
    expected=${expected//WORK/$work}
    check_eq "completion of '$line'" "$expected" "$(complete_line "$line")"
done <<'EOF'
varnftp |accounts certificate chroot ftp help rule sessions sftp share tftp
varnftp ft|ftp
varnftp chroot con|confine
varnftp chroot de|delete delete-id
varnftp --json chroot li|list
varnftp --root WORK/demo-root ftp sh|shares show
varnftp --root WORK/dem|WORK/demo-root
varnftp ftp set po|port=
varnftp ftp set port=2121 low|low-port=
varnftp tftp set client-|client-from= client-to=
varnftp chroot confine |group user
varnftp ftp utf8 |off on
varnftp ftp tls-reuse |off on
varnftp ftp listen |all
varnftp accounts set user-|user-homes=
varnftp sftp set |enabled= port=
varnftp share set docs |deny= path= read= write=
varnftp share add --|--deny --help --json --read --root --write
varnftp chroot prune --d|--dry-run
varnftp chroot users --|--domain --help --json --match --root --type
varnftp help |accounts certificate chroot ftp rule sessions sftp share tftp
varnftp --|--help --json --root --version
varnftp rule parse |
varnftp certificate |generate install show
varnftp certificate install --|--dry-run --help --json --name --root
EOF

summary
