// Runs a program in a pid namespace of its own, as the tests of a registered suite run
// (tests/support/private_pids.h): it sees only its own processes, and whatever it leaves
// running is killed when it ends.
//
//   private_pids COMMAND [ARG...]
//
// Exit status: the command's (128 + signal when it was killed); 127 when it cannot be run;
// 125 when no namespace can be made (the reason goes to stderr).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "support/private_pids.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    std::string problem;
    int status = varntest::RunInPrivatePids(
        [&] {
            ::execvp(argv[1], argv + 1);
            std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], std::strerror(errno));
            return 127;
        },
        problem);
    if (status < 0) {
        std::fprintf(stderr, "%s: no private pid namespace: %s\n", argv[0], problem.c_str());
        return 125;
    }
    return status;
}
