#!/usr/bin/env bash
# scripts/install-deps removes the policy file it puts in place (so that no package starts a
# daemon) on every way out: after a successful install, a failed one, and an interrupt. Runs a
# copy of the script whose policy file, package list and apt-get are the test's own.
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
sed -e "s|^policy=/usr/sbin/policy-rc.d$|policy=$policy|" \
    -e 's|^packages=($|packages=(varn-no-such-package|' \
    "$src/scripts/install-deps" >"$work/install-deps"
grep -q "^policy=$policy$" "$work/install-deps" || { echo "FAIL the policy path is not where expected"; exit 1; }
# apt-get: "update" succeeds; "install" does what $APT_INSTALL says, and notes whether the
# policy file was in place meanwhile.
cat >"$work/bin/apt-get" <<APT
#!/bin/sh
[ "\$1" = update ] && exit 0
[ -x "$policy" ] && echo present >"$work/seen"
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
