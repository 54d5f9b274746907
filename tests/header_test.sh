#!/usr/bin/env bash
# The public header compiles on its own as strict C99 and C11 and as C++, without warnings.
set -uo pipefail
src=${VARN_SOURCE_DIR:?}
. "$src/tests/support/shell_check.sh"
make_work
printf '#include <varnftp.h>\n#include <varnftp.h>\nint main(void) { FTPCONF c; (void)c; return 0; }\n' > "$work/use.c"
cp "$work/use.c" "$work/use.cpp"
for std in c99 c11; do
    check "the header as $std with gcc" gcc -std=$std -Wall -Wextra -pedantic -Werror \
        -I"$src/include" -I"$src/platform" -c "$work/use.c" -o "$work/use-$std.o"
    check "the header as $std with clang" clang -std=$std -Wall -Wextra -pedantic -Werror \
        -I"$src/include" -I"$src/platform" -c "$work/use.c" -o "$work/use-clang-$std.o"
done
check "the header as C++17 with g++" g++ -std=c++17 -Wall -Wextra -pedantic -Werror \
    -I"$src/include" -I"$src/platform" -c "$work/use.cpp" -o "$work/use-cxx.o"
summary
