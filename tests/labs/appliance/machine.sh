# shellcheck shell=bash disable=SC2154
# (scratch, syslog_sink and lab_packages come from the lab that sources it)
# The appliance lab's machine: a throw-away copy of this one, sourced by tests/labs/appliance_lab.sh
# in the process that is the first of a private pid namespace (and of private mount and network
# namespaces), so that every process started in the copy ends with it.
#
# The copy is an overlay of / (the host's root file system is the lower layer, read only; the
# upper layer and the overlay's work directory are in $scratch, a directory on a real file
# system, hidden inside the copy), entered with chroot, with a fresh /proc of the namespace, a
# minimal private /dev whose /dev/log the lab reads, and empty /run and /tmp. What is put back
# there makes it the machine as users get it from Debian: the conffiles of the servers'
# packages and sshd_config as they ship, their services enabled, no package of ours and nothing
# they left.
#
#   make_copy              builds it in $copy (needs $scratch)
#   in_copy COMMAND...     runs a program in the copy, with a clean environment
#   boot                   starts the services of runlevel 2 among Debian's SSH, FTP and TFTP
#                          services, as their /etc/rc2.d links say: what "enabled" means here
#   reboot_copy            every process stopped, /run emptied, a new boot id, then boot
#   stop_everything        stops every process of the namespace by its pid
#
# What it needs of the host: the servers' packages (scripts/install-deps installs them), root,
# and a kernel that makes namespaces and overlays.

copy_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# The Debian services that a fresh machine runs in runlevel 2 and that the lab watches.
debian_services=(ssh vsftpd tftpd-hpa)

note() { printf 'appliance lab: %s\n' "$*"; }
abort() {
    printf 'appliance lab: cannot build the copy of the machine: %s\n' "$*" >&2
    exit 1
}

in_copy() {
    chroot "$copy" /usr/bin/env -i PATH=$copy_path HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
}

# in_copy_sh SCRIPT: a shell command line in the copy.
in_copy_sh() { in_copy /bin/sh -c "$1"; }

mount_copy() {
    local upper=$scratch/upper work=$scratch/work
    mkdir -p "$upper" "$work" "$copy" || abort "cannot create the layers in $scratch"
    mount -t overlay varn-appliance -o "lowerdir=/,upperdir=$upper,workdir=$work" "$copy" ||
        abort "the kernel refuses an overlay of / (overlayfs is needed)"
    # The layers lie below / themselves: inside the copy their directory is an empty one.
    mount -t tmpfs -o ro,mode=0755 varn-hidden "$copy$scratch" || abort "cannot hide $scratch"
    mount -t proc -o nosuid,nodev,noexec proc "$copy/proc" || abort "cannot mount /proc"
    mount -t tmpfs -o mode=0755,nosuid,nodev varn-run "$copy/run" || abort "cannot mount /run"
    mkdir -m 1777 "$copy/run/lock"
    mount -t tmpfs -o mode=1777,nosuid,nodev varn-tmp "$copy/tmp" || abort "cannot mount /tmp"
}

# A /dev with only what the servers and clients open, and devpts of its own.
mount_dev() {
    local dev=$copy/dev entry
    mount -t tmpfs -o mode=0755,nosuid,noexec varn-dev "$dev" || abort "cannot mount /dev"
    for entry in "null 1 3" "zero 1 5" "random 1 8" "urandom 1 9" "tty 5 0"; do
        # shellcheck disable=SC2086
        set -- $entry
        mknod -m 0666 "$dev/$1" c "$2" "$3" || abort "cannot make /dev/$1"
    done
    mkdir -m 0755 "$dev/pts" && mkdir -m 1777 "$dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 varn-pts "$dev/pts" ||
        abort "cannot mount /dev/pts"
    mount -t tmpfs -o mode=1777,nosuid,nodev varn-shm "$dev/shm" || abort "cannot mount /dev/shm"
    ln -s pts/ptmx "$dev/ptmx"
    ln -s /proc/self/fd "$dev/fd"
    ln -s /proc/self/fd/0 "$dev/stdin"
    ln -s /proc/self/fd/1 "$dev/stdout"
    ln -s /proc/self/fd/2 "$dev/stderr"
}

# The loopback, with a second address: some resolvers (in.tftpd's) want more than 127.0.0.1.
bring_up_loopback() {
    ip link set lo up && ip addr add 127.0.0.2/8 dev lo || abort "cannot set up the loopback"
}

# The system log: /dev/log, read by the lab's sink into $system_log.
start_system_log() {
    system_log=$scratch/system.log
    "$syslog_sink" "$copy/dev/log" >"$system_log" 2>&1 &
    sink_pid=$!
    local tries=0
    while [ ! -S "$copy/dev/log" ]; do
        tries=$((tries + 1))
        [ "$tries" -le 50 ] && kill -0 "$sink_pid" 2>/dev/null || abort "no system log: $(cat "$system_log")"
        sleep 0.1
    done
}

# restore_conffiles PACKAGE: its conffiles in the copy as the package ships them, from the
# package's file in apt's cache when the host's copy was edited.
restore_conffiles() {
    local package=$1 path sum rest actual version archive
    while read -r path sum rest; do
        [ -n "$path" ] && [ "$rest" != obsolete ] || continue
        actual=$(md5sum <"$copy$path" 2>/dev/null | cut -d' ' -f1)
        [ "$actual" != "$sum" ] || continue
        version=$(dpkg-query -W -f='${Version}' "$package")
        archive=$(ls /var/cache/apt/archives/"${package}_${version/*:/}"_*.deb 2>/dev/null | head -n 1)
        [ -n "$archive" ] || abort "$path differs from what $package $version ships, and that" \
            "package's file is not in /var/cache/apt/archives to take it from (apt-get download $package)"
        dpkg-deb --fsys-tarfile "$archive" | tar -x -C "$copy" ".$path" ||
            abort "cannot take $path from $archive"
        note "$path put back as $package ships it"
    done < <(dpkg-query -W -f='${Conffiles}\n' "$package")
}

# The machine as Debian ships it: the servers' packages installed with their configurations
# and services as they come, and nothing of ours.
make_fresh() {
    local package path
    for package in openssh-server openssh-client vsftpd tftpd-hpa openssl curl iproute2 \
        libpam-modules; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ] ||
            abort "$package is not installed on this machine (scripts/install-deps installs it)"
    done
    # A policy that forbids services to start (as container images carry) is no part of a
    # fresh machine.
    rm -f "$copy/usr/sbin/policy-rc.d"
    for package in "${lab_packages[@]}"; do
        if [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ]; then
            in_copy dpkg --purge "$package" >>"$scratch/fresh.log" 2>&1 ||
                abort "cannot purge $package from the copy (see $scratch/fresh.log)"
            note "$package, installed on this machine, purged from the copy"
        fi
    done
    for path in /usr/varn /etc/varn /etc/varninfo.conf /etc/varninfo.conf.lock /etc/opentftp.ini \
        /var/lib/varn-platform-dist /etc/pam.d/varn-ftpd /etc/pam.d/varn-sshd-confined; do
        [ -e "$copy$path" ] || [ -L "$copy$path" ] || continue
        rm -rf "${copy:?}$path"
        note "$path, left on this machine, removed from the copy"
    done
    for package in openssh-server vsftpd tftpd-hpa; do restore_conffiles "$package"; done
    if ! cmp -s /usr/share/openssh/sshd_config "$copy/etc/ssh/sshd_config"; then
        cp /usr/share/openssh/sshd_config "$copy/etc/ssh/sshd_config"
        note "/etc/ssh/sshd_config put back as openssh-server ships it"
    fi
    for path in "$copy"/etc/ssh/sshd_config.d/*; do
        [ -e "$path" ] || continue
        rm -f "$path"
        note "${path#"$copy"} removed from the copy (Debian ships the directory empty)"
    done
    ls "$copy"/etc/ssh/ssh_host_*_key >/dev/null 2>&1 || in_copy ssh-keygen -A >/dev/null ||
        abort "cannot make the SSH daemon's host keys"
    for package in vsftpd tftpd-hpa; do
        ls "$copy"/etc/rc2.d/S[0-9][0-9]"$package" >/dev/null 2>&1 && continue
        in_copy update-rc.d "$package" enable >/dev/null 2>&1 ||
            abort "cannot enable $package in the copy, as Debian ships it"
        note "$package enabled in the copy, as Debian ships it"
    done
}

make_copy() {
    copy=$scratch/root
    mount_copy
    mount_dev
    bring_up_loopback
    make_fresh
    start_system_log
}

# The pid in a file of the copy, when it names a live process of the namespace.
pid_in() {
    local pid
    pid=$({ tr -cd '0-9' <"$copy$1"; } 2>/dev/null) || return 1
    [ -n "$pid" ] && [ -d "$copy/proc/$pid" ] && echo "$pid"
}

enabled_at_boot() { ls "$copy"/etc/rc2.d/S[0-9][0-9]"$1" >/dev/null 2>&1; }

boot() {
    local service
    for service in "${debian_services[@]}"; do
        enabled_at_boot "$service" || continue
        in_copy "/etc/init.d/$service" start >>"$scratch/boot.log" 2>&1 ||
            note "/etc/init.d/$service start failed (see $scratch/boot.log)"
    done
}

# The processes of the namespace but the lab's own shell and what runs it, by pid.
namespace_processes() {
    local entry pid
    for entry in "$copy"/proc/[0-9]*; do
        pid=${entry##*/}
        [ "$pid" -ne 1 ] && [ "$pid" -ne "$BASHPID" ] && [ "$pid" -ne "$sink_pid" ] || continue
        # Zombies wait only for their parent, this shell, to reap them.
        [ "$(awk '{ print $3 }' "$entry/stat" 2>/dev/null)" != Z ] || continue
        echo "$pid"
    done
}

# Every process of the copy, by its pid: TERM, then KILL after 3 s.
stop_processes() {
    local left tries=0 signal=TERM
    while left=$(namespace_processes) && [ -n "$left" ]; do
        # shellcheck disable=SC2086
        kill -s "$signal" $left 2>/dev/null
        tries=$((tries + 1))
        [ "$tries" -lt 30 ] || signal=KILL
        [ "$tries" -lt 60 ] || return 1
        sleep 0.1
    done
}

# A boot of the copy: every process stopped, an empty /run, a new boot id (bound over the
# copy's /proc/sys/kernel/random/boot_id, as the kernel gives one at every boot), and the
# services enabled started as boot starts them. The files on disk stay as they are.
boots=0
reboot_copy() {
    local boot_id
    stop_processes || {
        note "processes of the copy outlived SIGKILL"
        return 1
    }
    umount "$copy/run" && mount -t tmpfs -o mode=0755,nosuid,nodev varn-run "$copy/run" &&
        mkdir -m 1777 "$copy/run/lock" || return 1
    boots=$((boots + 1))
    boot_id=$scratch/boot_id.$boots
    cat /proc/sys/kernel/random/uuid >"$boot_id" &&
        mount --bind "$boot_id" "$copy/proc/sys/kernel/random/boot_id" || return 1
    boot
}

stop_everything() {
    stop_processes
    if [ -n "${sink_pid:-}" ]; then
        kill -s TERM "$sink_pid" 2>/dev/null
        wait "$sink_pid" 2>/dev/null
    fi
}
