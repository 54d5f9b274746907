#!/usr/bin/env bash
# The fault-coverage tables of docs/reliability.md against the tests: every row names a test
# that exists (Suite.Name of a TEST or TEST_F in tests/*.cpp), or says why no test can reach it.
# Prints the number of rows covered and unreachable.
set -uo pipefail
src=${VARN_SOURCE_DIR:?}
doc=$src/docs/reliability.md
. "$src/tests/support/shell_check.sh"
check "$doc is there" test -f "$doc" || summary

# The rows of the tables between "## Fault coverage" and the next section: "| f | s | t |".
rows=$(awk '/^## Fault coverage/ {on = 1; next} /^## / {on = 0} on && /^\| / && !/^\| (Function|---)/' "$doc")

declare -A known
while IFS= read -r line; do
    known[$line]=1
done < <(sed -nE 's/^TEST(_F)?\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\).*/\2.\3/p' "$src"/tests/*.cpp)

total=0
covered=0
unreachable=0
while IFS= read -r row; do
    [ -z "$row" ] && continue
    total=$((total + 1))
    IFS='|' read -r _ function situation tests _ <<<"$row"
    tests=$(echo "$tests" | sed 's/^ *//; s/ *$//')
    if [[ $tests == unreachable:* ]]; then
        check "row '$function|$situation': unreachable without a reason" test "${#tests}" -ge 30
        unreachable=$((unreachable + 1))
        continue
    fi
    ok=1
    IFS=',' read -ra names <<<"$tests"
    for name in "${names[@]}"; do
        name=$(echo "$name" | tr -d ' ')
        check "row '$function|$situation': no test $name" test -n "${known[$name]:-}" || ok=0
    done
    covered=$((covered + ok))
done <<<"$rows"

echo "fault coverage: $total rows, $covered covered by a test, $unreachable unreachable"
check "no rows found" test "$total" -gt 0
summary
