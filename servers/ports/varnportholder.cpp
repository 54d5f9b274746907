// varnportholder: who holds a port, for the messages of the control scripts of /etc/init.d
// when their server cannot listen (vsftpd says only "500 OOPS: could not bind listening IPv6
// socket", in.tftpd only exits with status 71).
//
//   varnportholder tcp|udp PORT
//
// Prints "PORT/PROTO, held by NAME (pid PID)[, ...]" for the processes of this network
// namespace with a socket waiting on the port (listening, for TCP), or "PORT/PROTO" when none
// does. Exit status: 0 held, 1 free (or the holders cannot be read), 2 usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/socket_table.h"

int main(int argc, char **argv) {
    char *end = nullptr;
    long port = argc == 3 ? std::strtol(argv[2], &end, 10) : 0;
    bool tcp = argc == 3 && std::strcmp(argv[1], "tcp") == 0;
    bool udp = argc == 3 && std::strcmp(argv[1], "udp") == 0;
    if ((!tcp && !udp) || end == argv[2] || *end != '\0' || port < 1 || port > 65535) {
        std::fprintf(stderr, "usage: varnportholder tcp|udp PORT\n");
        return 2;
    }
    varn::Transport transport = tcp ? varn::Transport::Tcp : varn::Transport::Udp;
    std::printf("%s\n", varn::PortInUseText(transport, static_cast<int>(port)).c_str());
    return varn::PortHolders(transport, static_cast<int>(port)).empty() ? 1 : 0;
}
