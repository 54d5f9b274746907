// A system log of its own for a private mount namespace: binds a datagram socket at PATH
// (/dev/log on a tmpfs of the namespace, say) and writes every message it receives as a line
// to standard output, until it is stopped. The demo's SFTP logins use it to show why the
// session module refused a login.
//
//   varntest_syslog_sink PATH
//
// Exit status: 0 when stopped by SIGTERM or SIGINT, 1 when the socket cannot be bound, 2 usage
// error.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stopped = 0;

void Stop(int) {
    stopped = 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 || std::strlen(argv[1]) >= sizeof(sockaddr_un::sun_path)) {
        std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = Stop; // no SA_RESTART: the receive returns when a signal comes
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, argv[1]);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::chmod(argv[1], 0666) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], std::strerror(errno));
        return 1;
    }
    char message[8192];
    while (!stopped) {
        ssize_t n = ::recv(fd, message, sizeof message - 1, 0);
        if (n < 0)
            continue; // a signal (then stopped is set), or a transient failure
        while (n > 0 && (message[n - 1] == '\n' || message[n - 1] == '\0'))
            --n;
        std::printf("%.*s\n", static_cast<int>(n), message);
        std::fflush(stdout);
    }
    ::unlink(argv[1]);
    return 0;
}
