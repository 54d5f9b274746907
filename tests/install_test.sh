#!/usr/bin/env bash
# Installs the build into a staging directory (DESTDIR), builds examples/ against it both
# through the CMake package and through pkg-config, and runs them over a temporary system root.
set -uo pipefail
build=${VARN_BUILD_DIR:?}
src=${VARN_SOURCE_DIR:?}
. "$src/tests/support/shell_check.sh"
make_work

# The whole install is staged below $stage (DESTDIR); the configured prefix is kept, for the
# programs' run paths.
stage=$work/stage
configured_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
prefix=$stage$configured_prefix
require "the build installs" logged "$work/install.log" env DESTDIR="$stage" cmake --install "$build"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
case $libdir in
/*) libdir=$stage$libdir ;;
*) libdir=$prefix/$libdir ;;
esac
# A build configured without install run paths (the Debian packages' build) leaves the
# installed programs to the loader's search: point it at the staged libraries.
# The link editor likewise needs to be told where libvarnftp.so's own libraries are.
installed_env=()
link_flags=()
case $(sed -n 's/^CMAKE_SKIP_INSTALL_RPATH:[A-Z]*=//p' "$build/CMakeCache.txt") in
ON | TRUE | YES | 1)
    installed_env=("LD_LIBRARY_PATH=$libdir")
    link_flags=("-Wl,-rpath-link,$libdir")
    ;;
esac
for f in libvarnftp.so.5.0.0 libvarnftp.so.5 libvarnftp.so libvarncore.so.1 libvarnsdk.so.1 \
         pkgconfig/varnftp.pc cmake/varnftp/varnftpConfig.cmake; do
    check "installed: $f" test -e "$libdir/$f"
done
for f in include/varnftp/varnftp.h include/varnftp/varncore.h include/varnftp/varnsdk.h \
         bin/varnftp share/man/man1/varnftp.1 share/bash-completion/completions/varnftp; do
    check "installed: $f" test -e "$prefix/$f"
done

# The platform's pieces are installed where the configuration says: below the prefix unless a
# directory was given as an absolute path (the Debian build gives CMAKE_INSTALL_SYSCONFDIR=/etc).
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
staged() {
    case $1 in
    /*) echo "$stage$1" ;;
    *) echo "$prefix/$1" ;;
    esac
}
server_bindir=$(staged "$(cached VARN_INSTALL_SERVER_BINDIR)")
initdir=$(staged "$(cached VARN_INSTALL_INITDIR)")
for f in "$server_bindir/varnsshdutils" "$server_bindir/varnftpdconf" "$initdir/tftp"; do
    check "installed as a program: ${f#"$stage"}" test -x "$f"
done
check "installed: the FTP server's PAM service" test -f "$(staged "$(cached VARN_INSTALL_PAMDIR)")/varn-ftpd"
moduledir=$(staged "$(cached VARN_INSTALL_PAM_MODULEDIR)")
check "installed: the session modules" test -f "$moduledir/pam_varnftp.so" -a \
    -f "$moduledir/pam_varnsftp.so"

# With the default directories, `cmake --install --prefix DIR` writes below DIR alone.
absolute=
for dir in VARN_INSTALL_SERVER_BINDIR VARN_INSTALL_INITDIR VARN_INSTALL_PAMDIR \
    VARN_INSTALL_PAM_MODULEDIR CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR \
    CMAKE_INSTALL_DATAROOTDIR CMAKE_INSTALL_MANDIR CMAKE_INSTALL_SYSCONFDIR; do
    case $(cached "$dir") in /*) absolute="$absolute $dir" ;; esac
done
if [ -z "$absolute" ]; then
    check_eq "nothing is staged outside the prefix" "" \
        "$(cd "$stage" && find . ! -type d | grep -v "^\.$configured_prefix/")"
    require "the build installs to another prefix" logged "$work/install-prefix.log" \
        cmake --install "$build" --prefix "$work/elsewhere"
    check_eq "the install to another prefix wrote nothing outside it" "" \
        "$(grep -v "^$work/elsewhere/" "$build/install_manifest.txt")"
    check "the install to another prefix holds the platform's programs" \
        test -x "$work/elsewhere/varn/bin/varnsshdutils"
fi
env -u LD_LIBRARY_PATH "${installed_env[@]}" "$server_bindir/varnsshdutils" >/dev/null 2>&1
check_eq "the installed varnsshdutils runs (a usage error without arguments)" 2 "$?"

# Through the CMake package.
require "the examples configure through the CMake package" logged "$work/cmake.log" \
    cmake -S "$src/examples" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
require "the examples build through the CMake package" logged "$work/cmake-build.log" \
    cmake --build "$work/cmake-build"

# Through pkg-config.
mkdir -p "$work/pc-build"
for example in ftp_settings chroot_users tftp_setup; do
    # shellcheck disable=SC2046
    require "$example builds through pkg-config" \
        gcc -std=c99 -Wall -Wextra -pedantic -Werror -o "$work/pc-build/$example" \
        "$src/examples/$example.c" "${link_flags[@]}" $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs varnftp)
done

# Run both builds over a system root with two accounts.
make_root
mkdir -p "$root/share/pxe"
use_accounts 'clerk:x:501:100::/share/homes/clerk:/bin/false
backup:x:502:100::/share/homes/backup:/bin/false' 'users:x:100:clerk,backup'
export LD_LIBRARY_PATH=$libdir
for dir in "$work/cmake-build" "$work/pc-build"; do
    rm -f "$root/etc/varninfo.conf" "$root/usr/varn/etc/ftpchrootrule.conf"
    out=$("$dir/ftp_settings" 2121)
    check "$dir/ftp_settings: $out" grep -q '^port 2121, passive ports 30000-30100$' <<<"$out"
    check "$dir/ftp_settings writes the port" grep -qx 'ftpport="2121"' "$root/etc/varninfo.conf"
    out=$("$dir/chroot_users" clerk backup)
    check "$dir/chroot_users: $out" grep -qx 'clerk: /share/homes/clerk (home)' <<<"$out"
    check "$dir/chroot_users: $out" grep -qx 'backup: /share/homes/backup (home)' <<<"$out"
    out=$("$dir/tftp_setup" "$root/share/pxe")
    check "$dir/tftp_setup: $out" grep -q "^TFTP root $root/share/pxe, boot loader pxelinux.0" <<<"$out"
    check "$dir/tftp_setup writes the root" grep -qx "varn_tftproot=$root/share/pxe" \
        "$root/etc/opentftp.ini"
done
check_eq "the installed command's version" "varnftp 5.0.0" "$("$prefix/bin/varnftp" --version)"

# Each command group's test again, this time against the installed command.
unset VARN_SYSROOT LD_LIBRARY_PATH LD_PRELOAD NSS_WRAPPER_PASSWD NSS_WRAPPER_GROUP
for group_test in cli_rule cli_ftp cli_chroot cli_words cli_failures cli_json cli_manpage \
    cli_completion sftp_cli tftp_control; do
    check "$group_test passes against the installed command" logged "$work/$group_test.log" \
        env "${installed_env[@]}" VARNFTP_BIN="$prefix/bin/varnftp" \
        VARNFTP_COMPLETION="$prefix/share/bash-completion/completions/varnftp" \
        bash "$src/tests/${group_test}_test.sh"
done
summary
