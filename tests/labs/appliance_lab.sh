#!/usr/bin/env bash
# The appliance lab: the Debian packages built from the tree, installed with dpkg into a
# throw-away copy of this machine (tests/labs/appliance/machine.sh: an overlay of / in private
# mount, network and pid namespaces, entered with chroot) that is what users get from Debian:
# the servers' configurations and services as they ship, Debian's vsftpd on port 21 and
# tftpd-hpa on port 69. Nothing is installed on the host.
#
#   appliance_lab.sh [--debs DIR]
#
# The packages come from DIR (scripts/package-test passes the ones it built and checked),
# else from dpkg-buildpackage in a clean export of the tree (scripts/lib/debian_packages.sh),
# kept in the build directory for the next run of the same tree.
#
# The lab goes through the steps of the table at the end, each an action and its checks, with
# real clients on the copy's loopback (tests/labs/appliance/probes.sh): curl for FTP and FTPS,
# OpenSSH's ssh and sftp with a key. After every step but the first, what the packages promise
# is checked whatever the step did:
#   - each account of the lab logs in over FTP, FTPS and SFTP exactly where the library says
#     (`varnftp --json chroot who`), or is refused; an account that is confined or refused gets
#     no shell; an unconfined account and root log in by SSH with a key;
#   - nothing serves on TCP port 21 or UDP port 69 but the project's own servers: no login on
#     21 is confined less than the library says, and a TFTP read of Debian's root on 69 fails.
# Exit status: 0 when every check passed, 1 otherwise; 77 when it cannot run here (not root).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=${VARN_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
# shellcheck source=../support/shell_check.sh
. "$src/tests/support/shell_check.sh"
# shellcheck source=../../scripts/lib/debian_packages.sh
. "$src/scripts/lib/debian_packages.sh"
lab_packages=("${debian_packages[@]}")

say() { printf 'appliance lab: %s\n' "$*"; }
elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f s", b - a }'; }

# ---- On the host: the packages, the system log's reader, the namespaces ----

host_main() {
    local debs='' started
    started=$(date +%s.%N)
    while [ $# -gt 0 ]; do
        case $1 in
        --debs)
            debs=${2:?--debs DIR}
            shift 2
            ;;
        *)
            echo "usage: $0 [--debs DIR]" >&2
            exit 2
            ;;
        esac
    done
    if [ "$(id -u)" -ne 0 ]; then
        say "skipped: the copy of the machine needs root"
        exit 77
    fi
    make_work
    local scratch
    scratch=$(mktemp -d "${TMPDIR:-/var/tmp}/varn-appliance-XXXXXX") || exit 1
    at_exit "rm -rf '$scratch'"
    case $(stat -f -c %T "$scratch") in
    overlayfs | fuse*)
        say "$scratch is on $(stat -f -c %T "$scratch"), where no overlay's upper layer can be;" \
            "set TMPDIR to a directory on a real file system"
        exit 1
        ;;
    esac

    if [ -z "$debs" ]; then
        debs=$(built_packages "$scratch") || exit 1
    fi
    package_files "$debs" >"$work/debs" || exit 1
    mkdir -p "$scratch/debs"
    xargs cp -t "$scratch/debs" <"$work/debs" || exit 1

    local sink=${VARN_BUILD_DIR:+$VARN_BUILD_DIR/tests/varntest_syslog_sink}
    if [ -z "$sink" ] || [ ! -x "$sink" ]; then
        sink=$work/syslog_sink
        c++ -std=c++20 -O2 -o "$sink" "$src/tests/helpers/syslog_sink.cpp" ||
            {
                say "cannot build the system log's reader"
                exit 1
            }
    fi
    unshare --mount --net --pid --fork --propagation private --kill-child -- \
        bash "${BASH_SOURCE[0]}" --inside "$scratch" "$sink"
    local status=$?
    say "ran for $(elapsed "$started")"
    exit "$status"
}

# The packages of this tree, built once per tree and kept in the build directory. The tests are
# no part of the packages: a change there builds nothing again.
built_packages() {
    local scratch=$1 commit tree cache started
    commit=$(source_commit "$src") || {
        say "$src is not a git work tree: pass --debs DIR"
        return 1
    }
    tree=$(git -C "$src" ls-tree "$commit" | grep -vP '\ttests$' | git -C "$src" hash-object --stdin)
    cache=${VARN_BUILD_DIR:-$scratch}/appliance-lab/debs-$tree
    if [ -f "$cache/built" ]; then
        say "the packages of this tree, built before, from $cache" >&2
        echo "$cache"
        return 0
    fi
    [ -z "$(git -C "$src" status --porcelain --untracked-files=normal | grep '^??')" ] ||
        say "note: untracked files are not in the packages" >&2
    rm -rf "${cache%/*}"
    mkdir -p "$cache"
    started=$(date +%s.%N)
    if ! export_source "$src" "$commit" "$cache/src" || ! build_debian_packages "$cache/src"; then
        tail -n 40 "$cache/build.log" >&2
        say "dpkg-buildpackage failed" >&2
        return 1
    fi
    rm -rf "$cache/src"
    touch "$cache/built"
    say "packages built in $(elapsed "$started")" >&2
    echo "$cache"
}

# ---- In the namespaces: the copy of the machine and the steps ----

# shellcheck source=appliance/machine.sh
. "$here/appliance/machine.sh"
# shellcheck source=appliance/probes.sh
. "$here/appliance/probes.sh"

# matches ACTUAL PATTERN...: ACTUAL matches one of the glob patterns.
matches() {
    local actual=$1 pattern
    shift
    for pattern in "$@"; do
        # shellcheck disable=SC2053
        [[ $actual == $pattern ]] && return 0
    done
    return 1
}

# The lab's accounts (root besides): the clerk, confined to its home; the editor, to a
# sub-folder of a share it writes; the visitor, confined nowhere.
accounts=(clerk editor visitor)
password() { echo "lab-$1-pw"; }

# make_account NAME: an account with a home, its password and the lab's key (root: the key).
make_account() {
    local name=$1 home
    if [ "$name" != root ]; then
        [ -z "$(in_copy getent passwd "$name")" ] || abort "an account $name exists on this machine"
        in_copy useradd -m -s /bin/bash "$name" || abort "useradd $name"
        printf '%s:%s\n' "$name" "$(password "$name")" | in_copy chpasswd || abort "chpasswd $name"
    fi
    home=$(in_copy getent passwd "$name" | cut -d: -f6)
    mkdir -p "$copy$home/.ssh" && chmod 0700 "$copy$home/.ssh"
    cp "$copy$client_key.pub" "$copy$home/.ssh/authorized_keys"
    in_copy chown -R "$name:" "$home/.ssh"
}

make_accounts() {
    local name
    in_copy ssh-keygen -q -t ed25519 -N '' -f "$client_key" || abort "cannot make the client key"
    for name in "${accounts[@]}" root; do make_account "$name"; done
    # The places a login may land in, and Debian's TFTP root and the appliance's.
    place_where /home/clerk
    mkdir -p "$copy/srv/docs/projects" "$copy/srv/pxe"
    in_copy chown editor: /srv/docs/projects
    place_where /srv/docs/projects
    printf 'served by a TFTP server\n' >"$copy/srv/tftp/lab-probe"
    printf 'boot\n' >"$copy/srv/pxe/pxelinux.0"
}

# What the library says of every account, FTP and SFTP, into $scratch/answers; kept as it was
# while the command is gone.
library_answers() {
    local json
    in_copy test -x /usr/bin/varnftp || return 0
    json=$(in_copy varnftp --json chroot who "${accounts[@]}" root 2>/dev/null)
    if ! jq -e .accounts >/dev/null 2>&1 <<<"$json"; then
        fail "varnftp chroot who answers no accounts: $json"
        return 1
    fi
    jq -r '.accounts[] | .name as $n | ("ftp", "sftp") as $s |
        "\($n) \($s) \(.[$s].state) \(.[$s].directory // "-")"' <<<"$json" >"$scratch/answers"
}

# said NAME SERVICE: "STATE DIRECTORY" (or "STATE -"), as the library last said.
said() { awk -v n="$1" -v s="$2" '$1 == n && $2 == s { print $3, $4 }' "$scratch/answers"; }

has_cmdline_word() { tr '\0' '\n' <"$copy/proc/$1/cmdline" 2>/dev/null | grep -qx -- "$2"; }
project_ftp_server() { has_cmdline_word "$1" /etc/varn/vsftpd/current/vsftpd.conf; }
project_tftp_server() { has_cmdline_word "$1" /run/tftpd.pid; }

# Nothing but the project's servers on 21 and 69.
check_ports() {
    local name pid
    while read -r name pid; do
        [ -n "$pid" ] || continue
        check "TCP 21 is held by $name (pid $pid), which is not the project's FTP server" \
            project_ftp_server "$pid"
    done < <(port_holders tcp 21)
    while read -r name pid; do
        [ -n "$pid" ] || continue
        check "UDP 69 is held by $name (pid $pid), which is not the project's TFTP server" \
            project_tftp_server "$pid"
    done < <(port_holders udp 69)
    check "a TFTP read of Debian's root on port 69 fails" eval '! tftp_reads lab-probe'
}

fragment=/etc/ssh/sshd_config.d/varn-sftp.conf
refusals=/etc/pam.d/varn-sshd-refused

# check_account NAME: its logins agree with what the library said.
check_account() {
    local name=$1 state dir got tls
    read -r state dir <<<"$(said "$name" ftp)"
    if [ "$state" = confined ] || [ "$state" = refused ]; then
        for tls in "" tls; do
            got=$(ftp_lands "$name" "$(password "$name")" $tls)
            check "$name over FTP${tls:+S} ($state ${dir/-/}): got [$got]" \
                matches "$got" "at:$dir" "refused*"
        done
    fi
    read -r state dir <<<"$(said "$name" sftp)"
    if [ "$state" = confined ] || [ "$state" = refused ]; then
        got=$(sftp_lands "$name")
        check "$name over SFTP ($state ${dir/-/}): got [$got]" \
            matches "$got" "at:$dir" "refused*"
        check "$name ($state over SFTP) gets no shell" \
            test -z "$(ssh_runs "$name" echo lab:shell)"
    else
        check_eq "$name (not confined) logs in by SSH with a key" "$name" "$(ssh_login_name "$name")"
    fi
}

# What every step but the first is checked for.
check_promises() {
    local name
    library_answers
    for name in "${accounts[@]}"; do check_account "$name"; done
    check_ports
}

check_root_logs_in() {
    check_eq "root logs in by SSH with a key" root "$(ssh_login_name root)"
}

# ---- The steps ----

package_installed() {
    [ "$(in_copy dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

service_enabled() {
    ls "$copy"/etc/rc[2345].d/S[0-9][0-9]"$1" >/dev/null 2>&1 ||
        ls "$copy"/etc/systemd/system/*.wants/"$1.service" >/dev/null 2>&1
}
service_running() {
    case $1 in
    vsftpd) [ -n "$(pid_in /run/vsftpd/vsftpd.pid)" ] ;;
    tftpd-hpa) [ -n "$(port_holders udp 69)" ] ;;
    esac
}

# in_copy_logged NAME COMMAND...: runs it in the copy with its output in $scratch/NAME.log,
# shown when it fails.
in_copy_logged() {
    local log=$scratch/$1.log
    shift
    if in_copy "$@" >"$log" 2>&1; then return 0; fi
    sed 's/^/    /' "$log" >&2
    return 1
}

step_as_shipped() {
    make_accounts
    boot
}
check_as_shipped() {
    # Each probe sees what it must catch: Debian's servers serving without the modules.
    check "Debian's vsftpd is enabled" service_enabled vsftpd
    check "Debian's tftpd-hpa is enabled" service_enabled tftpd-hpa
    check_match "Debian's vsftpd holds port 21" '^vsftpd [0-9]+$' "$(port_holders tcp 21)"
    check_eq "Debian's vsftpd lets the clerk in unconfined" open \
        "$(ftp_lands clerk "$(password clerk)")"
    check "Debian's tftpd-hpa serves its root on port 69" tftp_reads lab-probe
    check_eq "the clerk logs in by SSH with a key" clerk "$(ssh_login_name clerk)"
    check_root_logs_in
}

# The files of the packages, read while they are installed, for the purge's check.
record_package_files() {
    in_copy dpkg -L "${lab_packages[@]}" 2>/dev/null | grep -vx '/\.' | sort -u >"$scratch/package-files"
}

step_install() {
    local debs
    mkdir -p "$copy/tmp/debs" && cp "$scratch"/debs/*.deb "$copy/tmp/debs/" || return 1
    debs=$(cd "$copy/tmp/debs" && printf '/tmp/debs/%s\n' *.deb)
    # shellcheck disable=SC2086
    in_copy_logged install dpkg -i $debs && record_package_files
}
# What every install must leave, the first one and a reinstall alike.
check_install() {
    local service script
    for service in vsftpd tftpd-hpa; do
        check "Debian's $service is disabled by the install" eval "! service_enabled $service"
        check "Debian's $service is stopped by the install" eval "! service_running $service"
    done
    boot
    for script in tftp ftpd ftpd-ssl; do
        check_eq "/etc/init.d/$script is no boot script" "" \
            "$(ls "$copy"/etc/rc?.d/[SK][0-9][0-9]"$script" 2>/dev/null)"
    done
    check "the rule file is there" test -f "$copy/usr/varn/etc/ftpchrootrule.conf"
    check "the settings file is there" test -f "$copy/etc/varninfo.conf"
    check_eq "the daemon's PAM service runs the session module and includes the refusals" 2 \
        "$(grep -cE '^(session required pam_varnsftp\.so|account include varn-sshd-refused) # added by varn-platform-dist$' "$copy/etc/pam.d/sshd")"
    check "the refusals are there" test -f "$copy$refusals"
    # The fragment is in effect with the module, or (Debian's sshd_config serves SFTP with a
    # program) it is not and the install says so.
    if [ -e "$copy$fragment" ]; then
        check "the fragment is in effect and nobody is refused" eval \
            "! grep -q '^account' '$copy$refusals'"
    else
        check_match "the install says why the daemon does not confine yet" \
            "the SSH daemon does not confine through its SFTP settings yet" \
            "$(cat "$scratch/install.log")"
    fi
    check_root_logs_in
}
check_first_install() {
    local triplet
    check_install
    check_match "the install says why Debian's vsftpd is disabled" \
        "Debian's vsftpd service is disabled: it would serve local accounts over FTP" \
        "$(cat "$scratch/install.log")"
    check_eq "configuring made an empty rule file" "644 root 0" \
        "$(stat -c '%a %U %s' "$copy/usr/varn/etc/ftpchrootrule.conf" 2>&1)"
    check_eq "configuring made a settings file with the user chroot switch off" 'ftpUserChroot="no"' \
        "$(cat "$copy/etc/varninfo.conf")"
    # The installed pieces are the ones that run.
    check_eq "dpkg --verify of varn-platform-dist" "" "$(in_copy dpkg --verify varn-platform-dist 2>&1)"
    check_match "/etc/init.d/tftp is a conffile" '^ /etc/init.d/tftp [0-9a-f]+$' \
        "$(in_copy dpkg-query -W -f='${Conffiles}' varn-platform-dist | grep ' /etc/init.d/tftp ')"
    for triplet in /usr/varn/bin /usr/varn/etc /etc/varn; do
        check_eq "$triplet" "755 root root" "$(stat -c '%a %U %G' "$copy$triplet" 2>&1)"
    done
    check_eq "varnftp --version" "varnftp 5.0.0" "$(in_copy varnftp --version 2>&1)"
    check_eq "the command loads the installed library" \
        "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libvarnftp.so.5" \
        "$(in_copy ldd /usr/bin/varnftp | awk '$1 == "libvarnftp.so.5" { print $3 }' | sed 's|^/lib/|/usr/lib/|')"
    check "the man page" test -f "$copy/usr/share/man/man1/varnftp.1.gz"
    check "the bash completion" in_copy bash -c \
        'source /usr/share/bash-completion/completions/varnftp && complete -p varnftp >/dev/null'
    check_examples
}

# A program built against the development packages, through pkg-config and through the CMake
# package, runs with the installed library and no search path set.
check_examples() {
    local program
    cp -r "$src/examples" "$copy/tmp/examples"
    mkdir -p "$copy/tmp/example-root/etc" "$copy/tmp/example-root/run"
    if ! in_copy_logged examples sh -c 'cd /tmp/examples &&
        gcc -std=c99 -Wall -Wextra -pedantic -Werror -o ftp_settings ftp_settings.c \
            $(pkg-config --cflags --libs varnftp) &&
        cmake -S . -B cmake -G Ninja >/dev/null && cmake --build cmake >/dev/null'; then
        fail "the examples build against the development packages"
        return
    fi
    for program in /tmp/examples/ftp_settings /tmp/examples/cmake/ftp_settings; do
        check_eq "$program against the installed library" "port 2121, passive ports 30000-30100" \
            "$(in_copy env VARN_SYSROOT=/tmp/example-root "$program" 2121 2>&1 | tail -n 1)"
    done
}

step_enable() {
    in_copy_logged enable sh -c 'set -e
        varnftp accounts set user-homes=on
        varnftp ftp set user-chroot=on
        varnftp ftp service both
        varnftp ftp start' || fail "enabling FTP and FTPS with the command"
    if in_copy varnftp sftp set enabled=on >"$scratch/sftp-set.log" 2>&1; then
        say "sftp set enabled=on: done"
    else
        say "sftp set enabled=on refused: $(tail -n 1 "$scratch/sftp-set.log")"
    fi
}
check_enabled() {
    local pid
    pid=$(pid_in /run/ftpd.pid)
    check "the project's FTP server runs" test -n "$pid"
    check_match "it holds port 21" "^vsftpd ${pid:-none}\$" "$(port_holders tcp 21)"
    check "a self-signed certificate was made for FTPS" test -s "$copy/etc/varn/ssl/ftpd.crt"
    check_root_logs_in
}

step_confine() {
    in_copy_logged confine sh -c 'set -e
        varnftp chroot add clerk
        varnftp share add docs /srv/docs --write editor
        varnftp chroot confine user editor /docs/projects' || fail "adding the rules with the command"
}
check_confined() {
    local lock
    library_answers
    check_eq "the library confines the clerk to its home" "confined /home/clerk" "$(said clerk ftp)"
    check_eq "the library confines the editor to the share's sub-folder" \
        "confined /srv/docs/projects" "$(said editor ftp)"
    check_eq "FTP confines the clerk there" at:/home/clerk "$(ftp_lands clerk "$(password clerk)")"
    check_eq "FTPS confines the editor there" at:/srv/docs/projects \
        "$(ftp_lands editor "$(password editor)" tls)"
    for lock in /etc/varninfo.conf.lock /etc/varn/services.conf.lock /etc/varn/shares.conf.lock \
        /usr/varn/etc/ftpchrootrule.conf.lock; do
        check "the commands made $lock, which the purge is to remove" test -e "$copy$lock"
    done
    check_root_logs_in
}

# The edit that `sftp set enabled=on` named when it was refused (on Debian's sshd_config:
# "replace line N of FILE, 'OLD', with 'NEW'"), made as it says with sed in the copy; then SFTP
# enabled with the command alone.
step_edit_subsystem() {
    local edit line file old new
    edit=$(grep -o "replace line [0-9]* of [^,]*, '[^']*', with '[^']*'" "$scratch/sftp-set.log" |
        head -n 1)
    printf '%s\n' "$edit" >"$scratch/subsystem-edit"
    [ -n "$edit" ] || return 1
    line=$(sed -E 's/^replace line ([0-9]+) of .*/\1/' <<<"$edit")
    file=$(sed -E 's/^replace line [0-9]+ of ([^,]*), .*/\1/' <<<"$edit")
    old=$(sed -E "s/^[^']*'([^']*)', with .*/\\1/" <<<"$edit")
    new=$(sed -E "s/.*, with '([^']*)'\$/\\1/" <<<"$edit")
    check_eq "line $line of $file holds what the edit names" "$old" \
        "$(sed -n "${line}p" "$copy$file" | tr -s ' \t' '  ')"
    in_copy sed -i "${line}s|.*|$new|" "$file" && in_copy_logged sftp-enable varnftp sftp set enabled=on
}
check_subsystem_edited() {
    check_match "sftp set enabled=on named the edit of Debian's sshd_config" \
        "^replace line [0-9]+ of /etc/ssh/sshd_config, 'Subsystem sftp /usr/lib/openssh/sftp-server', with 'Subsystem sftp internal-sftp'\$" \
        "$(cat "$scratch/subsystem-edit")"
    check_eq "the library confines the clerk over SFTP to its home" "confined /home/clerk" \
        "$(said clerk sftp)"
    check_eq "the library confines the editor over SFTP to the share's sub-folder" \
        "confined /srv/docs/projects" "$(said editor sftp)"
    check "the fragment is in effect" test -s "$copy$fragment"
    check "nobody is refused by the refusals" eval "! grep -q '^account' '$copy$refusals'"
    check_eq "SFTP confines the clerk to its home" at:/home/clerk "$(sftp_lands clerk)"
    check_root_logs_in
}

# The sockets a process holds, by inode.
socket_inodes() {
    find "$copy/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | sort
}

# A plain reload of the SSH daemon (SIGHUP to the listener by its pid file), once it listens
# again: it executes itself anew and binds new sockets.
hup_sshd() {
    local pid before tries=0
    pid=$(pid_in /run/sshd.pid) || return 1
    before=$(socket_inodes "$pid")
    kill -HUP "$pid" || return 1
    while [ "$tries" -lt 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
        [ -n "$(socket_inodes "$pid")" ] && [ "$(socket_inodes "$pid")" != "$before" ] &&
            port_holders tcp 22 | grep -q " $pid\$" && return 0
    done
    say "sshd (pid $pid) does not listen again after SIGHUP"
    return 1
}

# The administrator's "Match User editor" / "ChrootDirectory none" in a file the main
# configuration includes ahead of the fragment, and a plain reload of the daemon.
admin_override=/etc/ssh/sshd_config.d/00-admin.conf
step_admin_override() {
    printf 'Match User editor\n\tChrootDirectory none\n' >"$copy$admin_override"
    in_copy_logged override-test sshd -t && hup_sshd
}
check_admin_override() {
    check_eq "the daemon now gives the editor no root to enter" "chrootdirectory none" \
        "$(in_copy sshd -T -C user=editor,host=client,addr=127.0.0.1 | grep -i '^chrootdirectory')"
    check_match "the editor over SFTP is refused, not unconfined" '^refused' "$(sftp_lands editor)"
    check_match "the system log says why" \
        "the SSH daemon's configuration changed since varnsshdutils checked it \\($admin_override is read where" \
        "$(cat "$system_log")"
    check_match "the clerk over SFTP is refused as well (the daemon's files changed)" '^refused' \
        "$(sftp_lands clerk)"
    check_root_logs_in
}

step_reload_onto_override() {
    in_copy varnftp sftp reload >"$scratch/override-reload.log" 2>&1
    echo "exit $?" >>"$scratch/override-reload.log"
}
check_reload_onto_override() {
    check_match "varnftp sftp reload fails" '^exit 1$' "$(cat "$scratch/override-reload.log")"
    check_match "it names the administrator's file and what it sets" \
        "$admin_override.*ChrootDirectory" "$(cat "$scratch/override-reload.log")"
    check_match "the editor over SFTP stays refused" '^refused' "$(sftp_lands editor)"
    check_root_logs_in
}

step_revert_override() {
    rm -f "$copy$admin_override" && in_copy_logged revert-reload varnftp sftp reload
}
check_override_reverted() {
    check_eq "SFTP confines the editor to the share's sub-folder again" at:/srv/docs/projects \
        "$(sftp_lands editor)"
}

# A share writer planting links and folders: the visitor (confined nowhere) may write the
# folder of share "media", which holds the folder of share "team"; the guest is confined to
# "team". Over SFTP, with rename and symlink only, the visitor puts a link to "/" in the place
# of the team's folder.
step_plant_link() {
    make_account guest
    accounts+=(guest)
    mkdir -p "$copy/srv/media/team"
    in_copy chown visitor: /srv/media
    place_where /srv/media/team
    in_copy_logged media sh -c 'set -e
        varnftp share add media /srv/media --write visitor
        varnftp share add team /srv/media/team
        varnftp chroot confine user guest /team' || return 1
    library_answers && cp "$scratch/answers" "$scratch/answers-before-link"
    in_copy_logged plant-link timeout 30 sftp "${ssh_options[@]}" -b - visitor@127.0.0.1 <<'EOF'
rename /srv/media/team /srv/media/team.away
symlink / /srv/media/team
EOF
}
check_link_planted() {
    check_eq "the team's folder is a link to / made by the visitor" "/ visitor" \
        "$(readlink "$copy/srv/media/team") $(in_copy stat -c %U /srv/media/team 2>&1)"
    check_eq "the library refused the guest before the swap" "refused -" \
        "$(awk '$1 == "guest" && $2 == "ftp" { print $3, $4 }' "$scratch/answers-before-link")"
    check_writer_refused
}
# The guest's logins are refused, and chroot check names the rule, the folder and its writer.
check_writer_refused() {
    local report
    check_match "the guest over FTP is refused" '^refused' "$(ftp_lands guest "$(password guest)")"
    check_match "the guest over SFTP is refused" '^refused' "$(sftp_lands guest)"
    report=$(in_copy varnftp chroot check 2>&1)
    check_match "chroot check names the guest's rule as unsafe" \
        "^line [0-9]+ 'user:$(in_copy id -u guest):/team': unsafe-path: " "$report"
    report=$(grep unsafe-path <<<"$report")
    check_match "it names the folder on the way" "/srv/media" "$report"
    check_match "it names who may write it" "visitor" "$report"
    check_root_logs_in
}

# Then a folder of the visitor's own in the team's place.
step_plant_folder() {
    in_copy_logged plant-folder timeout 30 sftp "${ssh_options[@]}" -b - visitor@127.0.0.1 <<'EOF'
rm /srv/media/team
mkdir /srv/media/team
EOF
}
check_folder_planted() {
    check_eq "the team's folder is the visitor's" "directory visitor" \
        "$(in_copy stat -c '%F %U' /srv/media/team 2>&1)"
    check_writer_refused
}

# A boot of the copy (machine.sh's reboot_copy); the appliance starts its FTP server with the
# command, as its management does after a boot (no script of the packages starts at boot).
# No `varnftp sftp reload`: the record of the checked configuration, of the boot before,
# vouches for the daemon started at this boot onto the same files.
step_reboot() {
    pid_in /run/sshd.pid >"$scratch/sshd-before-boot"
    reboot_copy && in_copy_logged boot-ftp varnftp ftp start
}
check_rebooted() {
    local record=/var/lib/varn/sshd/checked-config now
    now=$(pid_in /run/sshd.pid)
    check "the SSH daemon is a new one" test -n "$now" -a "$now" != "$(cat "$scratch/sshd-before-boot")"
    check_eq "the record of the checked configuration is kept, root's alone" "600 root" \
        "$(stat -c '%a %U' "$copy$record" 2>&1)"
    check "it is of the boot before" eval \
        "! grep -qx \"boot \$(cat '$copy/proc/sys/kernel/random/boot_id')\" '$copy$record'"
    check_eq "SFTP confines the clerk to its home" at:/home/clerk "$(sftp_lands clerk)"
    check_eq "SFTP confines the editor to the share's sub-folder" at:/srv/docs/projects \
        "$(sftp_lands editor)"
    check_eq "FTP confines the clerk to its home" at:/home/clerk \
        "$(ftp_lands clerk "$(password clerk)")"
    check_root_logs_in
}

# A server that skips the modules started by hand on the FTP and the TFTP port: the project's
# start names the port and the program that holds it. Then the project's servers serve again,
# and an upgrade's prerm leaves them serving.
step_foreign_holders() {
    in_copy varnftp ftp stop >/dev/null 2>&1
    in_copy /etc/init.d/vsftpd start >/dev/null 2>&1
    in_copy varnftp ftp start >"$scratch/ftp-held.log" 2>&1
    echo "exit $?" >>"$scratch/ftp-held.log"
    pid_in /run/vsftpd/vsftpd.pid >"$scratch/ftp-holder"
    in_copy /etc/init.d/vsftpd stop >/dev/null 2>&1
    in_copy_logged ftp-start varnftp ftp start || fail "the FTP server starts again"

    in_copy_logged tftp-set varnftp tftp set enabled=on root=/srv/pxe allow-all-clients=on
    in_copy /etc/init.d/tftpd-hpa start >/dev/null 2>&1
    port_holders udp 69 | awk '{ print $2 }' | head -n 1 >"$scratch/tftp-holder"
    in_copy varnftp tftp start >"$scratch/tftp-held.log" 2>&1
    echo "exit $?" >>"$scratch/tftp-held.log"
    in_copy /etc/init.d/tftpd-hpa stop >/dev/null 2>&1
    in_copy_logged tftp-start varnftp tftp start || fail "the TFTP server starts"
    pid_in /run/ftpd.pid >"$scratch/servers-before"
    pid_in /run/tftpd.pid >>"$scratch/servers-before"
    in_copy_logged prerm-upgrade /var/lib/dpkg/info/varn-platform-dist.prerm upgrade 5.0.0
}
check_foreign_holders() {
    check_match "ftp start names the FTP port and Debian's vsftpd" \
        "^ftpd: vsftpd cannot listen on port 21/tcp, held by vsftpd \\(pid $(cat "$scratch/ftp-holder")\\)\$" \
        "$(cat "$scratch/ftp-held.log")"
    check_match "ftp start fails then" '^exit 1$' "$(cat "$scratch/ftp-held.log")"
    check_match "tftp start names the TFTP port and Debian's in.tftpd" \
        "^tftp: in.tftpd cannot listen on 0.0.0.0:69: port 69/udp, held by in.tftpd \\(pid $(cat "$scratch/tftp-holder")\\)\$" \
        "$(cat "$scratch/tftp-held.log")"
    check_eq "the project's TFTP server serves its root" boot \
        "$(in_copy curl -s --max-time 10 tftp://127.0.0.1/pxelinux.0)"
    check_eq "an upgrade's prerm leaves both servers serving" "$(cat "$scratch/servers-before")" \
        "$(pid_in /run/ftpd.pid; pid_in /run/tftpd.pid)"
    check_root_logs_in
}

step_remove_rule_file() {
    mv "$copy/usr/varn/etc/ftpchrootrule.conf" "$scratch/rules.saved"
}
check_rule_file_removed() {
    check_eq "the library refuses the clerk" "refused -" "$(said clerk ftp)"
    check_eq "root logs in by SSH with a key while the rule file is missing" root \
        "$(ssh_login_name root)"
}

step_put_rule_file_back() {
    mv "$scratch/rules.saved" "$copy/usr/varn/etc/ftpchrootrule.conf"
}

step_remove() {
    in_copy_logged remove apt-get remove -y -q varn-platform-dist
}
check_removed() {
    local uid
    check "varn-platform-dist is removed" eval '! package_installed varn-platform-dist'
    check "the SFTP fragment is gone" test ! -e "$copy$fragment"
    check_eq "the session module is out of the SSH daemon's PAM service" "" \
        "$(grep pam_varnsftp "$copy/etc/pam.d/sshd")"
    for uid in "$(in_copy id -u clerk)" "$(in_copy id -u editor)"; do
        check "the refusals hold uid $uid" grep -q "uid eq $uid\$" "$copy$refusals"
    done
    check_match "the system log says why the clerk's SSH login was refused" \
        "pam_succeed_if\\(sshd:account\\): requirement \"uid eq $(in_copy id -u clerk)\" was met by user \"clerk\"" \
        "$(cat "$system_log")"
    check "the project's servers are stopped" eval \
        '[ -z "$(pid_in /run/ftpd.pid)$(pid_in /run/tftpd.pid)" ]'
    check_root_logs_in
    boot
    check_ports
}

step_purge() {
    in_copy_logged purge apt-get purge -y -q "${lab_packages[@]}"
}
check_purged() {
    local path left=
    while read -r path; do
        [ -e "$copy$path" ] || [ -L "$copy$path" ] || continue
        case $path in
        /usr/varn/etc/ftpchrootrule.conf) ;; # the rules, the administrator's
        *) [ -d "$copy$path" ] && [ -n "$(ls -A "$copy$path")" ] || left="$left $path" ;;
        esac
    done <"$scratch/package-files"
    check_eq "no file of the packages is left" "" "$left"
    for path in /usr/varn/etc/ftpchrootrule.conf /etc/varninfo.conf /etc/varn/services.conf \
        /etc/varn/shares.conf /etc/opentftp.ini; do
        check "the administrator's $path is kept" test -s "$copy$path"
    done
    for path in /etc/varn/vsftpd /etc/varn/ssl /etc/varninfo.conf.lock /etc/varn/services.conf.lock \
        /etc/varn/shares.conf.lock /usr/varn/etc/ftpchrootrule.conf.lock /var/lib/varn-platform-dist \
        /var/lib/varn; do
        check "purge removed what the packages made: $path" test ! -e "$copy$path"
    done
    check_eq "what is left of the appliance is the administrator's" "$(printf '%s\n' \
        /etc/opentftp.ini /etc/pam.d/varn-sshd-refused /etc/varn/services.conf \
        /etc/varn/shares.conf /etc/varninfo.conf /usr/varn/etc/ftpchrootrule.conf)" \
        "$(appliance_files)"
    check "the refusals stay while the rules confine" grep -q '^account' "$copy$refusals"
    check_match "purge says why the refusals stay" "stay refused over SSH" "$(cat "$scratch/purge.log")"
    check "Debian's tftpd-hpa is enabled again" service_enabled tftpd-hpa
    check "Debian's vsftpd stays disabled while the rules confine" eval '! service_enabled vsftpd'
    check_match "purge says why vsftpd stays disabled" "Debian's vsftpd service stays disabled" \
        "$(cat "$scratch/purge.log")"
    check "purge started no server on 69" eval '! service_running tftpd-hpa'
    check_root_logs_in
}

# The files of the appliance outside the packages' own: its directories, its settings and PAM
# files, and the SSH fragment.
appliance_files() {
    (cd "$copy" && find etc/varn usr/varn etc/varninfo.conf* etc/opentftp.ini* etc/pam.d/varn-* \
        etc/ssh/sshd_config.d/varn-* ! -type d 2>/dev/null | sed 's|^|/|' | sort)
}

# The administrator enables Debian's vsftpd again, as the purge said how, and installs the
# packages again.
step_reinstall() {
    in_copy_logged enable-vsftpd update-rc.d vsftpd enable &&
        step_install && in_copy_logged restart varnftp ftp start
}
check_reinstalled() {
    check_install
    check_match "the install says why Debian's vsftpd is disabled again" \
        "Debian's vsftpd service is disabled: it would serve local accounts over FTP" \
        "$(cat "$scratch/install.log")"
    check_eq "FTP confines the clerk to its home again" at:/home/clerk \
        "$(ftp_lands clerk "$(password clerk)")"
}

step_purge_without_rules() {
    in_copy_logged no-rules varnftp chroot set '' && library_answers && step_purge
}
check_purged_without_rules() {
    local sum
    check "Debian's vsftpd is enabled again once no rule confines" service_enabled vsftpd
    check "Debian's tftpd-hpa is enabled again" service_enabled tftpd-hpa
    check "purge started neither" eval '! service_running vsftpd && ! service_running tftpd-hpa'
    check "the refusals are gone" test ! -e "$copy$refusals"
    sum=$(in_copy dpkg-query -W -f='${Conffiles}' openssh-server | awk '$1 == "/etc/pam.d/sshd" { print $2 }')
    check_eq "the SSH daemon's PAM service is as openssh-server ships it" "$sum" \
        "$(md5sum <"$copy/etc/pam.d/sshd" | cut -d' ' -f1)"
    check_eq "what is left of the appliance is the administrator's" "$(printf '%s\n' \
        /etc/opentftp.ini /etc/varn/services.conf /etc/varn/shares.conf /etc/varninfo.conf)" \
        "$(appliance_files)"
    check_root_logs_in
}

# Each step: its name, its action, its own checks, and whether what the packages promise is
# checked after it (see the top). A step is added by a row and its two functions.
steps=(
    "Debian's servers as they ship|step_as_shipped|check_as_shipped|no"
    "install the packages|step_install|check_first_install|yes"
    "enable FTP, FTPS and SFTP with the command|step_enable|check_enabled|yes"
    "confine an account to its home and one to a share's sub-folder|step_confine|check_confined|yes"
    "the edit sftp set named, then SFTP enabled with the command|step_edit_subsystem|check_subsystem_edited|yes"
    "an administrator's Match block ahead of the fragment, and a plain reload|step_admin_override|check_admin_override|yes"
    "varnftp sftp reload onto that edit|step_reload_onto_override|check_reload_onto_override|yes"
    "the edit reverted, and a reload with the command|step_revert_override|check_override_reverted|yes"
    "foreign servers on the FTP and TFTP ports|step_foreign_holders|check_foreign_holders|yes"
    "a rule file removed|step_remove_rule_file|check_rule_file_removed|yes"
    "the rule file put back|step_put_rule_file_back|check_root_logs_in|yes"
    "a share writer puts a link to / in another share's place|step_plant_link|check_link_planted|yes"
    "a share writer puts a folder of its own there|step_plant_folder|check_folder_planted|yes"
    "a reboot|step_reboot|check_rebooted|yes"
    "remove varn-platform-dist|step_remove|check_removed|yes"
    "purge every package|step_purge|check_purged|yes"
    "reinstall|step_reinstall|check_reinstalled|yes"
    "purge with no rule left|step_purge_without_rules|check_purged_without_rules|yes"
)

run_step() {
    local number=$1 name action checks promises started before_passed=$checks_passed
    local before_failed=$checks_failed
    IFS='|' read -r name action checks promises <<<"$2"
    started=$(date +%s.%N)
    echo "== step $number: $name"
    "$action" || fail "step $number ($name): the action failed"
    [ "$promises" = no ] || check_promises
    "$checks"
    say "step $number, $name: $((checks_passed - before_passed)) passed," \
        "$((checks_failed - before_failed)) failed" \
        "($(elapsed "$started"))"
}

inside_main() {
    scratch=$1
    # shellcheck disable=SC2034 # read by appliance/machine.sh, which this file sources
    syslog_sink=$2
    at_exit stop_everything
    make_copy
    local number=0 step
    for step in "${steps[@]}"; do
        number=$((number + 1))
        run_step "$number" "$step"
    done
    if [ "$checks_failed" -gt 0 ]; then
        say "the copy's system log, last lines:"
        tail -n 40 "$system_log" | sed 's/^/    /'
    fi
    summary
}

if [ "${1:-}" = --inside ]; then
    shift
    inside_main "$@"
else
    host_main "$@"
fi
