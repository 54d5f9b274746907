#!/usr/bin/env bash
# The public header compiles on its own as strict C99 and C11 and as C++, without warnings.
set -euo pipefail
src=${VARN_SOURCE_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include <varnftp.h>\n#include <varnftp.h>\nint main(void) { FTPCONF c; (void)c; return 0; }\n' > "$work/use.c"
cp "$work/use.c" "$work/use.cpp"
for std in c99 c11; do
    gcc -std=$std -Wall -Wextra -pedantic -Werror -I"$src/include" -I"$src/platform" \
        -c "$work/use.c" -o "$work/use-$std.o"
    clang -std=$std -Wall -Wextra -pedantic -Werror -I"$src/include" -I"$src/platform" \
        -c "$work/use.c" -o "$work/use-clang-$std.o"
done
g++ -std=c++17 -Wall -Wextra -pedantic -Werror -I"$src/include" -I"$src/platform" \
    -c "$work/use.cpp" -o "$work/use-cxx.o"
echo "1 passed, 0 failed"
