#!/usr/bin/env bash
# The fault-coverage tables of docs/reliability.md against the tests: every row names a test
# that exists (Suite.Name of a TEST or TEST_F in tests/*.cpp), or says why no test can reach it.
# Prints the number of rows covered and unreachable.
set -uo pipefail
src=${VARN_SOURCE_DIR:?}
doc=$src/docs/reliability.md
[ -f "$doc" ] || { echo "no $doc"; exit 1; }

# The rows of the tables between "## Fault coverage" and the next section: "| f | s | t |".
rows=$(awk '/^## Fault coverage/ {on = 1; next} /^## / {on = 0} on && /^\| / && !/^\| (Function|---)/' "$doc")

declare -A known
while IFS= read -r line; do
    known[$line]=1
done < <(sed -nE 's/^TEST(_F)?\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\).*/\2.\3/p' "$src"/tests/*.cpp)

total=0
covered=0
unreachable=0
failed=0
while IFS= read -r row; do
    [ -z "$row" ] && continue
    total=$((total + 1))
    IFS='|' read -r _ function situation tests _ <<<"$row"
    tests=$(echo "$tests" | sed 's/^ *//; s/ *$//')
    if [[ $tests == unreachable:* ]]; then
        if [ "${#tests}" -lt 30 ]; then
            echo "FAIL row '$function|$situation': unreachable without a reason"
            failed=$((failed + 1))
        fi
        unreachable=$((unreachable + 1))
        continue
    fi
    ok=1
    IFS=',' read -ra names <<<"$tests"
    for name in "${names[@]}"; do
        name=$(echo "$name" | tr -d ' ')
        if [ -z "${known[$name]:-}" ]; then
            echo "FAIL row '$function|$situation': no test $name"
            ok=0
        fi
    done
    if [ "$ok" -eq 1 ]; then covered=$((covered + 1)); else failed=$((failed + 1)); fi
done <<<"$rows"

echo "fault coverage: $total rows, $covered covered by a test, $unreachable unreachable"
[ "$total" -gt 0 ] || { echo "FAIL no rows found"; failed=$((failed + 1)); }
echo "$((total - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
