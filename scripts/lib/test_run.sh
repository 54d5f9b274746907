# shellcheck shell=bash
# Sourced by the scripts that run the suite (test, sanitize, valgrind): the suite runs as on a
# machine as users get it, and the suites of real logins may not skip where they can run.

# fresh_run COMMAND...: runs COMMAND in a private mount namespace whose /run is an empty tmpfs
# holding only /run/lock, as a boot leaves it. The developers' machines keep what servers left
# there (/run/sshd, /run/vsftpd, pid files); a test that leans on it then fails everywhere, not
# only on a fresh machine. /var/run is a link to /run on Debian. Without root (no mount
# namespace) COMMAND runs as it is, and says so.
fresh_run() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "note: not root: the tests run with this machine's /run" >&2
        "$@"
        return
    fi
    # bash, not sh: a bash function exported to COMMAND (scripts/valgrind's) must reach it.
    unshare --mount --propagation private -- bash -c '
        mount -t tmpfs -o mode=0755,nosuid,nodev fresh-run /run &&
        mkdir -m 1777 /run/lock &&
        exec "$@"' bash "$@"
}

count_lines() { grep -c . <<<"$1" || true; }

# labelled_tests BUILD_DIR LABEL: the names of the build's tests with that label, a line each.
labelled_tests() {
    ctest --test-dir "$1" -N -L "^$2\$" | sed -n 's/^ *Test *#[0-9]*: //p'
}

# check_login_suites BUILD_DIR JUNIT_FILE: the tests labelled "logins" (real FTP, FTPS, SFTP and
# TFTP servers, the session modules, the directory and PXE labs) that the run in JUNIT_FILE
# skipped. It prints how many ran; as root, where they can all run (scripts/install-deps has
# installed their packages), any skip fails.
check_login_suites() {
    local build=$1 junit=$2 all skipped total ran
    all=$(labelled_tests "$build" logins)
    total=$(count_lines "$all")
    # ctest's JUnit report marks a skipped test status="notrun".
    skipped=$(grep -o '<testcase name="[^"]*"[^>]*status="notrun"' "$junit" |
        sed 's/^<testcase name="\([^"]*\)".*/\1/' | grep -xF -f <(printf '%s\n' "$all") || true)
    ran=$((total - $(count_lines "$skipped")))
    echo "login suites: $ran of $total tests ran"
    [ -z "$skipped" ] && return 0
    sed 's/^/skipped: /' <<<"$skipped"
    if [ "$(id -u)" -eq 0 ]; then
        echo "the login suites must run here (as root, with their packages installed)" >&2
        return 1
    fi
    echo "note: not root: the login suites skipped" >&2
}
