#!/usr/bin/env bash
# Crash safety seen from the kernel: each file we own is replaced by write, fsync, rename and
# an fsync of its directory, in that order, and never opened for writing in place.
#
# The command makes the replacements (the rule file through "chroot add", the settings file
# through "ftp set" and a single switch, the TFTP INI file through "tftp set"), under strace
# with file descriptors shown as paths. For every rename onto a file we own, from its
# temporary file T: the last write to T comes before an fsync of T, which comes before the
# rename, which is followed by an fsync of the file's directory.
set -uo pipefail
cli=${VARNFTP_BIN:-${VARN_BUILD_DIR:?}/cli/varnftp}
. "${VARN_SOURCE_DIR:?}/tests/support/shell_check.sh"
require "strace is installed" command -v strace
make_root
use_accounts 'clerk:x:501:100::/share/homes/clerk:/bin/false' 'users:x:100:clerk'

# replacements WHAT FILE ARGS...: runs the command under strace and checks every replacement of
# FILE.
replacements() {
    local what=$1 file=$2
    shift 2
    local log=$root/strace.log
    if ! strace -f -y -qq -o "$log" -e trace=openat,write,fsync,fdatasync,fchmod,rename,renameat,renameat2 \
        "$cli" --root "$root" "$@" >/dev/null 2>"$root/err"; then
        fail "$what: varnftp $* failed: $(cat "$root/err")"
        return
    fi
    local result
    result=$(awk -v file="$file" -v dir="${file%/*}" '
        # Paths as strace -y prints them: a descriptor "3</path>" or a quoted name.
        function fdpath(line,   m) {
            if (match(line, /\(([0-9]+)<[^>]*>/)) {
                m = substr(line, RSTART, RLENGTH)
                sub(/^\([0-9]+</, "", m); sub(/>$/, "", m)
                return m
            }
            return ""
        }
        {
            n = NR
            if ($0 ~ /(^|[ ])write\(/) { p = fdpath($0); lastwrite[p] = n }
            if ($0 ~ /(^|[ ])(fsync|fdatasync)\(/) {
                p = fdpath($0); lastsync[p] = n
                if (p == dir) dirsync[++ndirsync] = n
            }
            if ($0 ~ /(^|[ ])fchmod\(/) { p = fdpath($0); lastmode[p] = n }
            if ($0 ~ /(^|[ ])openat\(/ && index($0, "\"" file "\"") && $0 ~ /O_WRONLY|O_RDWR|O_TRUNC/)
                inplace++
            if ($0 ~ /(^|[ ])rename(at2?)?\(/ && $0 ~ /= 0$/) {
                line = $0
                q = 0; from = ""; to = ""
                while (match(line, /"[^"]*"/)) {
                    s = substr(line, RSTART + 1, RLENGTH - 2)
                    if (q == 0) from = s; else to = s
                    q++
                    line = substr(line, RSTART + RLENGTH)
                }
                if (to == file) {
                    count++
                    ren[count] = n; tmp[count] = from
                    w[count] = lastwrite[from]; f[count] = lastsync[from]; md[count] = lastmode[from]
                }
            }
        }
        END {
            bad = ""
            for (i = 1; i <= count; i++) {
                after = 0
                for (j = 1; j <= ndirsync; j++) if (dirsync[j] > ren[i]) { after = dirsync[j]; break }
                if (!(w[i] > 0 && f[i] > w[i] && ren[i] > f[i]))
                    bad = bad " replacement " i ": write " w[i] ", fsync " f[i] ", rename " ren[i] ";"
                else if (md[i] > 0 && !(md[i] > f[i] && md[i] < ren[i]))
                    bad = bad " replacement " i ": mode set at " md[i] ", not between fsync and rename;"
                else if (!after)
                    bad = bad " replacement " i ": no fsync of the directory after the rename;"
                if (i < count && after > ren[i + 1])
                    bad = bad " replacement " i ": directory synced only after the next rename;"
            }
            if (inplace) bad = bad " the file was opened for writing in place;"
            if (count == 0) bad = " no rename onto the file"
            print count "|" bad
        }' "$log")
    local count=${result%%|*} problems=${result#*|}
    if [ -n "$problems" ]; then
        fail "$what:$problems"
        grep -E "${file//./\\.}|\(([0-9]+)<${file%/*}>" "$log" | head -n 40
        return
    fi
    pass
    echo "ok   $what: $count replacement(s), each write, fsync, rename, directory fsync"
}

rules=$root/usr/varn/etc/ftpchrootrule.conf
replacements "rule file, first save" "$rules" chroot add clerk
replacements "rule file, replaced" "$rules" chroot confine group users /home/pub --at last
printf 'userHomeEnable="yes"\n' >"$root/etc/varninfo.conf"
replacements "settings file, whole FTP record" "$root/etc/varninfo.conf" ftp set port=2121 xfer-log=on
replacements "settings file, one switch" "$root/etc/varninfo.conf" ftp umask on
replacements "TFTP INI file, first write" "$root/etc/opentftp.ini" tftp set timeout=5
replacements "TFTP INI file, replaced" "$root/etc/opentftp.ini" tftp set timeout=7 allow-write=on

summary
