# shellcheck shell=bash
# Sourced by the shell tests: checks that count, a summary that says what was checked, a
# temporary system root with accounts from nss_wrapper, a temporary directory, a free loopback
# port, and a pid namespace of its own for a test whose answers depend on which processes
# exist.
#
#   . "$VARN_SOURCE_DIR/tests/support/shell_check.sh"
#   check "the file is there" test -f "$file"
#   check_eq "the listing" "$expected" "$actual"
#   summary            # prints "N passed, M failed" and exits 1 when anything failed

checks_passed=0
checks_failed=0

pass() { checks_passed=$((checks_passed + 1)); }

# fail WHAT...: one failed check, said on stderr. Like every check below, it returns 1 on a
# failure, so that a test can skip what depends on it: check ... || continue.
fail() {
    checks_failed=$((checks_failed + 1))
    printf 'FAIL: %s\n' "$*" >&2
    return 1
}

# check WHAT COMMAND...: passes when the command succeeds.
check() {
    local what=$1
    shift
    if "$@"; then pass; else fail "$what"; fi
}

# require WHAT COMMAND...: a check that the rest of the test depends on: when it fails, the
# test ends there with its summary.
require() {
    check "$@" || summary
}

# logged LOG COMMAND...: runs the command with its output in LOG, which is shown when it
# fails; its exit status.
logged() {
    local log=$1 status
    shift
    "$@" >"$log" 2>&1
    status=$?
    [ "$status" -eq 0 ] || cat "$log" >&2
    return "$status"
}

# check_eq WHAT EXPECTED ACTUAL
check_eq() {
    if [ "$2" == "$3" ]; then
        pass
    else
        fail "$(printf '%s\n--- expected\n%s\n--- actual\n%s' "$1" "$2" "$3")"
    fi
}

# check_match WHAT EXTENDED-REGEX TEXT, and its negation.
check_match() {
    if grep -Eq -- "$2" <<<"$3"; then pass; else fail "$1: no /$2/ in: $3"; fi
}
check_no_match() {
    if grep -Eq -- "$2" <<<"$3"; then fail "$1: /$2/ in: $3"; else pass; fi
}

# check_same_file WHAT EXPECTED-FILE ACTUAL-FILE: the same bytes; their differences when not.
check_same_file() {
    if cmp -s -- "$2" "$3"; then pass; else fail "$1: $(diff -- "$2" "$3")"; fi
}

# summary: the count of what was checked; the exit status says whether all of it passed. A run
# that checked nothing fails: a test that cannot fail is no test.
summary() {
    echo "$checks_passed passed, $checks_failed failed"
    [ "$checks_failed" -eq 0 ] && [ "$checks_passed" -gt 0 ]
    exit
}

# Commands run when the test exits, last registered first (stop servers before the root goes).
cleanups=()
at_exit() { cleanups=("$*" "${cleanups[@]+"${cleanups[@]}"}"); }
run_cleanups() {
    local command
    for command in "${cleanups[@]+"${cleanups[@]}"}"; do eval "$command" || true; done
}
trap run_cleanups EXIT

# make_root: a fresh system root in $root, exported as VARN_SYSROOT, removed at exit.
make_root() {
    root=$(mktemp -d "${TMPDIR:-/tmp}/varn-test-XXXXXX")
    export VARN_SYSROOT=$root
    at_exit "rm -rf '$root'"
    mkdir -p "$root"/{etc/varn,etc/init.d,usr/varn/etc,usr/varn/bin,run,nss}
}

# make_work: a fresh temporary directory in $work, removed at exit.
make_work() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/varn-test-XXXXXX")
    at_exit "rm -rf '$work'"
}

# use_accounts PASSWD GROUP: the accounts of this test, through nss_wrapper, from the texts
# given (passwd and group lines). Call before the first lookup of any process it starts.
use_accounts() {
    printf '%s\n' "$1" >"$root/nss/passwd"
    printf '%s\n' "$2" >"$root/nss/group"
    export LD_PRELOAD=${NSS_WRAPPER_LIBRARY:?} NSS_WRAPPER_PASSWD=$root/nss/passwd
    export NSS_WRAPPER_GROUP=$root/nss/group
}

# free_port [tcp|udp]: a loopback port nothing listens on, among 20000-60999.
free_port() {
    local proto=${1:-tcp} used port
    used=$(awk 'FNR > 1 { n = split($2, a, ":"); print a[n] }' \
        "/proc/net/$proto" "/proc/net/${proto}6" 2>/dev/null)
    for port in $(shuf -i 20000-60999 -n 200); do
        if ! grep -qix "$(printf '%04X' "$port")" <<<"$used"; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

# private_pids "$@": first thing in a test whose answers depend on which processes exist (a
# liveness query, a control script's status): runs the test again in a pid namespace of its
# own, where it sees only its own processes and whatever it leaves running is killed when it
# ends (tests/support/private_pids.h). It fails when no namespace can be made.
private_pids() {
    [ "${VARN_TEST_PID_NAMESPACE:-}" = "$(readlink /proc/self/ns/pid)" ] && return 0
    trap - EXIT
    exec "${VARN_BUILD_DIR:?}/tests/varntest_private_pids" bash "$0" "$@"
}

