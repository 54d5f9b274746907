#!/usr/bin/env bash
# Installs the build into a staging directory (DESTDIR), builds examples/ against it both
# through the CMake package and through pkg-config, and runs them over a temporary system root.
set -euo pipefail
build=${VARN_BUILD_DIR:?}
src=${VARN_SOURCE_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The platform programs and control scripts install to fixed system paths, so the whole
# install is staged below $stage; the configured prefix is kept, for their run paths.
stage=$work/stage
configured_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
prefix=$stage$configured_prefix
DESTDIR=$stage cmake --install "$build" > "$work/install.log"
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
    [ -e "$libdir/$f" ] || { echo "not installed: $f"; exit 1; }
done
for f in include/varnftp/varnftp.h include/varnftp/varncore.h include/varnftp/varnsdk.h \
         bin/varnftp share/man/man1/varnftp.1 share/bash-completion/completions/varnftp; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

# The platform's pieces are where the library runs them, not below the prefix, and the
# installed program finds its libraries by its own run path.
for f in usr/varn/bin/varnsshdutils etc/init.d/tftp; do
    [ -x "$stage/$f" ] || { echo "not installed as a program: /$f"; exit 1; }
done
if [ "$configured_prefix" != /usr ] && [ -e "$prefix/varn" ]; then
    echo "platform programs installed below the prefix"
    exit 1
fi
status=0
env -u LD_LIBRARY_PATH "${installed_env[@]}" "$stage/usr/varn/bin/varnsshdutils" > /dev/null 2>&1 ||
    status=$?
[ "$status" -eq 2 ] || { echo "installed varnsshdutils did not run (exit status $status)"; exit 1; }

# Through the CMake package.
cmake -S "$src/examples" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    > "$work/cmake.log"
cmake --build "$work/cmake-build" > "$work/cmake-build.log"

# Through pkg-config.
mkdir -p "$work/pc-build"
for example in ftp_settings chroot_users tftp_setup; do
    # shellcheck disable=SC2046
    gcc -std=c99 -Wall -Wextra -pedantic -Werror -o "$work/pc-build/$example" \
        "$src/examples/$example.c" "${link_flags[@]}" $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs varnftp)
done

# Run both builds over a system root with two accounts.
root=$work/root
mkdir -p "$root"/{nss,etc/varn,etc/init.d,usr/varn/etc,run,share/pxe}
printf 'clerk:x:501:100::/share/homes/clerk:/bin/false\nbackup:x:502:100::/share/homes/backup:/bin/false\n' > "$root/nss/passwd"
printf 'users:x:100:clerk,backup\n' > "$root/nss/group"
export VARN_SYSROOT=$root LD_LIBRARY_PATH=$libdir
export LD_PRELOAD=${NSS_WRAPPER_LIBRARY:?} NSS_WRAPPER_PASSWD=$root/nss/passwd NSS_WRAPPER_GROUP=$root/nss/group
for dir in "$work/cmake-build" "$work/pc-build"; do
    rm -f "$root/etc/varninfo.conf" "$root/usr/varn/etc/ftpchrootrule.conf"
    "$dir/ftp_settings" 2121 | grep -q '^port 2121, passive ports 30000-30100$'
    grep -qx 'ftpport="2121"' "$root/etc/varninfo.conf"
    out=$("$dir/chroot_users" clerk backup)
    grep -qx 'clerk: /share/homes/clerk (home)' <<< "$out"
    grep -qx 'backup: /share/homes/backup (home)' <<< "$out"
    "$dir/tftp_setup" "$root/share/pxe" | grep -q "^TFTP root $root/share/pxe, boot loader pxelinux.0"
    grep -qx "varn_tftproot=$root/share/pxe" "$root/etc/opentftp.ini"
done
"$prefix/bin/varnftp" --version | grep -qx 'varnftp 5.0.0'

# Each command group's test again, this time against the installed command.
unset VARN_SYSROOT LD_LIBRARY_PATH LD_PRELOAD NSS_WRAPPER_PASSWD NSS_WRAPPER_GROUP
for group_test in cli_rule cli_ftp cli_chroot cli_words cli_failures cli_json cli_manpage \
    cli_completion sftp_cli tftp_control; do
    if ! env "${installed_env[@]}" VARNFTP_BIN="$prefix/bin/varnftp" \
        VARNFTP_COMPLETION="$prefix/share/bash-completion/completions/varnftp" \
        bash "$src/tests/${group_test}_test.sh" > "$work/$group_test.log" 2>&1; then
        echo "$group_test failed against the installed command:"
        cat "$work/$group_test.log"
        exit 1
    fi
done
echo "1 passed, 0 failed"
