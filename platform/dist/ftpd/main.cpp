// varnftpdconf: see ftpdconf.h.
#include <iostream>
#include <string>
#include <vector>

#include "ftpd/ftpdconf.h"

int main(int argc, char **argv) {
    // Leaves out argv[0], so args is empty when the command has no arguments.
    std::vector<std::string> args(argv + 1, argv + argc);
    return varn::ftpd::Main(args, std::cout, std::cerr);
}
