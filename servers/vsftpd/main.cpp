// varnftpdconf: see ftpdconf.h.
#include <iostream>
#include <string>
#include <vector>

#include "vsftpd/ftpdconf.h"

// Hands the arguments after the program name to Main and exits with its result.
int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return varn::vsftpd::Main(args, std::cout, std::cerr);
}
