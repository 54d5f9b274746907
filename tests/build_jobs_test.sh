#!/usr/bin/env bash
# The build scripts' jobs (scripts/lib/build_jobs.sh): as many as the cores, as the available
# memory holds and as the shared machine allows; VARN_BUILD_JOBS instead when it is set; and a
# build whose compiler was killed says so and how to run fewer jobs.
set -uo pipefail
src=${VARN_SOURCE_DIR:?}
. "$src/tests/support/shell_check.sh"
. "$src/scripts/lib/build_jobs.sh"
make_work

gib=$((1024 * 1024)) # in kB
while read -r cores available per_job jobs why; do
    check_eq "$why ($cores cores, $available kB, $per_job MB a job)" "$jobs" \
        "$(build_jobs_for "$cores" "$available" "$per_job")"
done <<ROWS
2 $((24 * gib)) 600 2 a small machine: the cores decide
15 $((24 * gib)) 600 6 a large machine: at most 6, the machine is shared
4 $((3 * gib)) 600 3 little memory available: 3 GiB less 1 GiB holds 3 jobs
4 $((3 * gib)) 900 2 an instrumented build takes more memory a job
2 $((1 * gib)) 600 1 no memory to spare: still one job
ROWS

unset VARN_BUILD_JOBS
jobs=$(build_jobs)
check "jobs for this machine ($jobs) lie from 1 to its $(nproc) cores" \
    test "$jobs" -ge 1 -a "$jobs" -le "$(nproc)"
check_eq "VARN_BUILD_JOBS sets them" 9 "$(VARN_BUILD_JOBS=9 build_jobs)"
for bad in 0 -2 x 3x; do
    out=$(VARN_BUILD_JOBS=$bad build_jobs 2>&1)
    check_eq "VARN_BUILD_JOBS=$bad is refused" \
        "exit 2: VARN_BUILD_JOBS must be a whole number above 0, not '$bad'" "exit $?: $out"
done

# A cmake that prints what it is given and fails as the compiler did.
mkdir -p "$work/bin"
cat >"$work/bin/cmake" <<'CMAKE'
#!/bin/sh
echo "cmake $*"
case $FAKE_BUILD in
killed) echo "g++: fatal error: Killed signal terminated program cc1plus"; exit 1 ;;
linker) echo "collect2: fatal error: ld terminated with signal 9 [Killed]"; exit 1 ;;
broken) echo "x.cpp:1:1: error: expected unqualified-id"; exit 1 ;;
esac
CMAKE
chmod 755 "$work/bin/cmake"
build() { FAKE_BUILD=$1 PATH=$work/bin:$PATH run_build "$2" build-dir --target x 2>"$work/err"; }

out=$(build ok 4)
check_eq "a build runs cmake --build with the jobs, and passes its output on" \
    "exit 0: cmake --build build-dir -j 4 --target x" "exit $?: $out"
check_eq "nothing more is said of a build that succeeds" "" "$(cat "$work/err")"
for how in killed linker; do
    build "$how" 4 >/dev/null
    check_eq "a build whose $how process was killed fails" 1 "$?"
    check_match "it says that the process was killed, and why" \
        'was killed \(signal 9\), most likely by the kernel' "$(cat "$work/err")"
    check_match "it says how many jobs ran" 'the build ran 4 jobs' "$(cat "$work/err")"
    check_match "it says how to run fewer" 'VARN_BUILD_JOBS=2 scripts/' "$(cat "$work/err")"
done
build killed 1 >/dev/null
check_match "with one job, it says to free memory" 'It ran one job already' "$(cat "$work/err")"
build broken 4 >/dev/null
check_eq "a build that fails otherwise fails" 1 "$?"
check_eq "and says nothing of memory" "" "$(cat "$work/err")"
summary
