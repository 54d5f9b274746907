# shellcheck shell=bash
# Sourced by the scripts that build (build, sanitize, valgrind, fuzz, bench, package-test): how
# many compile jobs to run, and a build that says when the compiler was killed.
#
# One compile unit of the project takes up to about 450 MB (the command's), and the machine may
# be small (2 cores, 24 GiB) and busy with other work. So a build runs as many jobs as there are
# cores, but no more than the memory available now holds at 600 MB a job (more for an
# instrumented build) after 1 GiB is left for everything else, no more than 6 (the machine is
# shared with other builds), and at least one. VARN_BUILD_JOBS=N sets the number instead.

# build_jobs_for CORES AVAILABLE_KB MB_PER_JOB: the rule itself.
build_jobs_for() {
    local jobs=$1 by_memory=$((($2 / 1024 - 1024) / $3))
    [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
    [ "$jobs" -gt 6 ] && jobs=6
    [ "$jobs" -lt 1 ] && jobs=1
    echo "$jobs"
}

# available_mb: the memory available now (MemAvailable), in MB.
available_mb() {
    awk '$1 == "MemAvailable:" { print int($2 / 1024); found = 1 } END { if (!found) print 0 }' \
        /proc/meminfo
}

# build_jobs [MB_PER_JOB]: the jobs for this machine now (600 MB each by default), or
# VARN_BUILD_JOBS; status 2 when that is no whole number above 0.
build_jobs() {
    if [ -n "${VARN_BUILD_JOBS:-}" ]; then
        if ! [[ $VARN_BUILD_JOBS =~ ^[1-9][0-9]*$ ]]; then
            echo "VARN_BUILD_JOBS must be a whole number above 0, not '$VARN_BUILD_JOBS'" >&2
            return 2
        fi
        echo "$VARN_BUILD_JOBS"
        return 0
    fi
    build_jobs_for "$(nproc)" "$(($(available_mb) * 1024))" "${1:-600}"
}

# run_build JOBS BUILD_DIR [CMAKE_BUILD_ARGS...]: cmake --build with JOBS jobs, its output as it
# comes. When a compiler or the linker was killed (signal 9: the kernel's answer to a machine
# out of memory), says so and how to run fewer jobs. The build's exit status.
run_build() {
    local jobs=$1 dir=$2 log status
    shift 2
    log=$(mktemp "${TMPDIR:-/tmp}/varn-build-XXXXXX")
    cmake --build "$dir" -j "$jobs" "$@" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    if [ "$status" -ne 0 ] && grep -qE 'Killed signal terminated program|signal 9|\[Killed\]' "$log"; then
        local fewer=$((jobs / 2))
        [ "$fewer" -ge 1 ] || fewer=1
        {
            echo
            echo "${0##*/}: a compiler or the linker was killed (signal 9), most likely by the kernel"
            echo "for want of memory: the build ran $jobs jobs, and $(available_mb) MB are available now."
            if [ "$jobs" -gt 1 ]; then
                echo "Run fewer jobs, for example: VARN_BUILD_JOBS=$fewer scripts/${0##*/}"
                echo "(scripts/build, test, sanitize and valgrind take VARN_BUILD_JOBS.)"
            else
                echo "It ran one job already: free memory (other builds, programs) and run it again."
            fi
        } >&2
    fi
    rm -f "$log"
    return "$status"
}
