// A program that the tests make set-group-id: it runs the program named by its argument
// through VLIBCExec, as a set-id program of the appliance would run one of the platform's.
//
//   setid_exec PROGRAM
//
// Exit status: 0 when VLIBCExec succeeded, 1 when it failed, 2 usage error, 3 when the process
// is not in secure-execution mode (not set-id), where the test would prove nothing.
#include <cstdio>
#include <sys/auxv.h>

#include "varncore.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PROGRAM\n", argv[0]);
        return 2;
    }
    if (getauxval(AT_SECURE) == 0)
        return 3;
    return VLIBCExec(argv[1], nullptr, nullptr, nullptr, nullptr) == 0 ? 0 : 1;
}
