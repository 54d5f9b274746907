# Sourced by the shell tests: checks that count, a summary that says what was checked, a
# temporary system root with accounts from nss_wrapper, and a free loopback port.
#
#   . "$VARN_SOURCE_DIR/tests/support/shell_check.sh"
#   check "the file is there" test -f "$file"
#   check_eq "the listing" "$expected" "$actual"
#   summary            # prints "N passed, M failed" and exits 1 when anything failed

checks_passed=0
checks_failed=0

pass() { checks_passed=$((checks_passed + 1)); }

# fail WHAT...: one failed check, said on stderr.
fail() {
    checks_failed=$((checks_failed + 1))
    printf 'FAIL: %s\n' "$*" >&2
}

# check WHAT COMMAND...: passes when the command succeeds.
check() {
    local what=$1
    shift
    if "$@"; then pass; else fail "$what"; fi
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
