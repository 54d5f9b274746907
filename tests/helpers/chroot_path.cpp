// The library's answer for one name, for the FTP server's tests, which compare every login with
// it: a program of its own, so that it looks the name up through the system's account
// directory as the server does (the test's private /etc, and whatever is preloaded there),
// each run afresh.
//
//   chroot_path NAME
//
// Prints "confined PATH" (with " home" when the rule's target is the home), "unconfined", or
// "error 0xCODE" when VARNFTPChrootPathGet fails. Exit status: 0, or 2 usage error.
#include <climits>
#include <cstdio>

#include "varnftp.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    char path[PATH_MAX] = "";
    int in_home = 0;
    if (VARNFTPChrootPathGet(argv[1], path, sizeof path, &in_home) != 0)
        std::printf("error 0x%04X\n", static_cast<unsigned>(VLIBCErrGet()));
    else if (path[0] == '\0')
        std::printf("unconfined\n");
    else
        std::printf("confined %s%s\n", path, in_home ? " home" : "");
    return 0;
}
