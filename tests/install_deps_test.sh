#!/usr/bin/env bash
# scripts/install-deps removes the policy file it puts in place (so that no package starts a
# daemon) on every way out: after a successful install, a failed one, and an interrupt; on each
# it puts the host files that packages edit back byte for byte (mode included, an absent one
# removed) and stops a daemon an installed package left running. Runs a copy of the script
# whose policy file, host /etc, package list, dpkg-query -L and apt-get are the test's own.
set -uo pipefail
src=${VARN_SOURCE_DIR:?}
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: scripts/install-deps installs only as root"
    exit 0
fi
. "$src/tests/support/shell_check.sh"
make_work
mkdir -p "$work/bin"
policy=$work/policy-rc.d
etc=$work/etc
sed -e "s|^policy=/usr/sbin/policy-rc.d$|policy=$policy|" \
    -e "s|^host_etc=/etc$|host_etc=$etc|" \
    -e 's|^packages=($|packages=(varn-no-such-package|' \
    "$src/scripts/install-deps" >"$work/install-deps"
grep -q "^policy=$policy$" "$work/install-deps" || { echo "FAIL the policy path is not where expected"; exit 1; }
grep -q "^host_etc=$etc$" "$work/install-deps" || { echo "FAIL the host files are not where expected"; exit 1; }
# The host files the directory clients' packages edit, as a machine has them: nslcd.conf absent.
mkdir -p "$etc/pam.d"
printf 'passwd: files systemd\ngroup: files\n' >"$etc/nsswitch.conf"
for f in auth account password session session-noninteractive; do
    printf 'auth required pam_unix.so # %s\n' "$f" >"$etc/pam.d/common-$f"
done
chmod 600 "$etc/pam.d/common-auth"
snapshot() { (cd "$etc" && find . -type f -printf '%p %m\n' -exec md5sum {} + | sort); }
before=$(snapshot)
# A daemon of an installed package: a copy of sleep that dpkg-query says the package holds.
cp /bin/sleep "$work/bin/varn-fake-daemon"
cat >"$work/bin/dpkg-query" <<QUERY
#!/bin/sh
[ "\$1" = -L ] && { echo "$work/bin/varn-fake-daemon"; exit 0; }
exec /usr/bin/dpkg-query "\$@"
QUERY
chmod 755 "$work/bin/dpkg-query"
# apt-get: "update" succeeds; "install" does what $APT_INSTALL says, and notes whether the
# policy file was in place meanwhile.
cat >"$work/bin/apt-get" <<APT
#!/bin/sh
[ "\$1" = update ] && exit 0
[ -x "$policy" ] && echo present >"$work/seen"
[ "\$DEBIAN_FRONTEND" = noninteractive ] && echo noninteractive >"$work/frontend"
# What the maintainer scripts of the directory clients do: edit the NSS and PAM files, write
# nslcd.conf, and start a daemon that outlives the install.
printf 'passwd: files ldap sss\n' >"$etc/nsswitch.conf"
echo 'auth sufficient pam_ldap.so' >>"$etc/pam.d/common-auth"
chmod 644 "$etc/pam.d/common-auth"
echo 'uri ldap://127.0.0.1/' >"$etc/nslcd.conf"
setsid "$work/bin/varn-fake-daemon" 300 </dev/null >/dev/null 2>&1 &
case "\$APT_INSTALL" in
    fail) exit 100 ;;
    hang) kill -INT \$PPID; sleep 1; exit 0 ;;
esac
exit 0
APT
chmod 755 "$work/bin/apt-get"

for outcome in succeed fail hang; do
    rm -f "$work/seen" "$policy"
    APT_INSTALL=$outcome PATH=$work/bin:$PATH timeout 20 bash "$work/install-deps" >"$work/log" 2>&1
    status=$?
    if [ -e "$policy" ] || [ "$(cat "$work/seen" 2>/dev/null)" != present ]; then
        fail "apt-get that does '$outcome': policy file left: $([ -e "$policy" ] && echo yes || echo no), seen during the install: $(cat "$work/seen" 2>/dev/null)"
        cat "$work/log"
        continue
    fi
    if [ "$(snapshot)" != "$before" ]; then
        failed=$((failed + 1))
        echo "FAIL apt-get that does '$outcome': the host files were not put back"
        diff <(echo "$before") <(snapshot)
        continue
    fi
    if pgrep -f "^$work/bin/varn-fake-daemon" >/dev/null; then
        failed=$((failed + 1))
        echo "FAIL apt-get that does '$outcome': the daemon the install started still runs"
        continue
    fi
    if [ "$(cat "$work/frontend" 2>/dev/null)" != noninteractive ]; then
        failed=$((failed + 1))
        echo "FAIL apt-get that does '$outcome': debconf could ask questions"
        continue
    fi
    rm -f "$work/frontend"
    want=0
    [ "$outcome" = fail ] && want=100
    [ "$outcome" = hang ] && want=130
    check "apt-get that does '$outcome': exit status $status, not $want" test "$status" -eq "$want"
done
# A policy file that was there before is the machine's: left alone.
printf '#!/bin/sh\nexit 0\n' >"$policy"
chmod 755 "$policy"
APT_INSTALL=fail PATH=$work/bin:$PATH bash "$work/install-deps" >"$work/log" 2>&1
check_eq "the machine's own policy file is left as it was" "$(printf '#!/bin/sh\nexit 0')" \
    "$(cat "$policy")"
summary
