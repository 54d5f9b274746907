// Runs a program in a mount namespace of its own with a private copy of the host's /etc bound
// over /etc (tests/support/private_etc.h), as the test labs run real servers: for the demo's
// servers, which authenticate accounts of its own. The copy goes when the program ends.
//
//   private_etc COPY COMMAND [ARG...]
//
// COPY is a directory that does not exist yet, on the file system of the account files the
// program links into its /etc. Exit status: the command's (128 + signal when it was killed);
// 127 when it cannot be run; 125 when the private /etc cannot be made (the reason goes to
// stderr).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "support/private_etc.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s COPY COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    varntest::PrivateEtc etc;
    if (auto entered = etc.Enter(argv[1]); !entered) {
        std::fprintf(stderr, "%s: no private /etc: %s\n", argv[0], entered.message());
        std::error_code ec;
        std::filesystem::remove_all(argv[1], ec);
        return 125;
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::execvp(argv[2], argv + 2);
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[2], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    std::filesystem::remove_all(argv[1], ec);
    if (child < 0)
        return 127;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
