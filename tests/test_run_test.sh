#!/usr/bin/env bash
# The suite's run (scripts/lib/test_run.sh): a fresh /run holding only /run/lock, and the check
# that fails a run in which a login suite skipped, as root, and counts what ran.
set -uo pipefail
src=${VARN_SOURCE_DIR:?}
. "$src/tests/support/shell_check.sh"
. "$src/scripts/lib/test_run.sh"
make_work

if [ "$(id -u)" -eq 0 ]; then
    check_eq "a fresh /run holds only /run/lock" "/run/lock 1777" \
        "$(fresh_run sh -c 'for f in /run/*; do stat -c "%n %a" "$f"; done')"
fi

# scripts/valgrind's workers are a function exported to the command's children.
greet() { echo hello; }
export -f greet
check_eq "a function exported to the command reaches its children" hello \
    "$(fresh_run xargs -r bash -c greet <<<x 2>&1)"

# The build's labelled tests, as ctest would list them.
labelled_tests() { printf 'FtpdLoginTest.A\nFtpdLoginTest.B\nlab_pxe\n'; }
junit() { # NAME:STATUS...
    local test
    for test; do
        printf '\t<testcase name="%s" classname="%s" time="1" status="%s">\n' \
            "${test%%:*}" "${test%%:*}" "${test#*:}"
    done >"$work/junit.xml"
}
junit FtpdLoginTest.A:run FtpdLoginTest.B:run lab_pxe:run Other.Skipped:notrun
check_eq "all ran; a skip outside the login suites does not count" \
    "login suites: 3 of 3 tests ran
status 0" "$(check_login_suites build "$work/junit.xml" 2>&1; echo "status $?")"
junit FtpdLoginTest.A:run FtpdLoginTest.B:notrun lab_pxe:notrun
if [ "$(id -u)" -eq 0 ]; then
    check_eq "as root, a skipped login suite fails the run" "login suites: 1 of 3 tests ran
skipped: FtpdLoginTest.B
skipped: lab_pxe
the login suites must run here (as root, with their packages installed)
status 1" "$(check_login_suites build "$work/junit.xml" 2>&1; echo "status $?")"
fi
id() { [ "${1-}" = -u ] && echo 1000; }
check_eq "without root, a skip is said but does not fail" "login suites: 1 of 3 tests ran
skipped: FtpdLoginTest.B
skipped: lab_pxe
note: not root: the login suites skipped
status 0" "$(check_login_suites build "$work/junit.xml" 2>&1; echo "status $?")"
summary
