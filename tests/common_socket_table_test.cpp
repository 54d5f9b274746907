// Who holds a port (common/socket_table.h and the control scripts' varnportholder): the process
// with a listening TCP socket or an unconnected UDP socket on it, named with its pid; sockets
// that wait for no peer (a connected one, one on another port) hold nothing.
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/socket_table.h"
#include "common/unique_fd.h"
#include "support/file_text.h"
#include "support/loopback.h"
#include "support/run_program.h"
#include "support/sysroot.h"

namespace {

using varn::Transport;
using varn::UniqueFd;

// Port and address go in network byte order. Port 0 is accepted too: Bound builds such an address
// when it has no peer and then leaves it unused.
sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// A socket bound to the loopback port, listening when `listen`; connected to `peer` when it is
// above 0.
UniqueFd Bound(int type, int port, bool listen, int peer = 0) {
    // Close-on-exec keeps the socket out of the programs the test runs while it is open;
    // varnportholder would otherwise inherit it and could turn up as a holder itself.
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in address = Loopback(port);
    // Each failing step returns an empty UniqueFd, which callers assert on, and the descriptor
    // opened so far is closed on the way out.
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return UniqueFd();
    if (listen && ::listen(fd.get(), 1) != 0)
        return UniqueFd();
    sockaddr_in to = Loopback(peer);
    // Connecting a UDP socket only fixes its peer and sends nothing, so it succeeds although
    // nobody receives on that port.
    if (peer > 0 && ::connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        return UniqueFd();
    return fd;
}

// The text expected for a port this process holds, such as "5353/udp, held by NAME (pid 1234)".
// The library's answer must equal it, and the program's must be the same plus a newline.
std::string HeldBySelf(int port, const char *proto) {
    return std::to_string(port) + "/" + proto + ", held by " + varntest::OwnCommandName() +
           " (pid " + std::to_string(::getpid()) + ")";
}

std::string PortHolder() {
    return varntest::BuildDir() + "/servers/ports/varnportholder";
}

// Four kinds of socket are put to the library and to varnportholder in turn, and both must agree.
// TCP counts only when listening, UDP only when unconnected.
TEST(SocketTableTest, TheHolderOfAWaitingSocketIsNamed) {
    struct Case {
        const char *what;
        int type;
        bool listen;
        bool connect;
        bool held;
    } cases[] = {
        {"a listening TCP socket", SOCK_STREAM, true, false, true},
        {"a bound TCP socket that does not listen", SOCK_STREAM, false, false, false},
        {"an unconnected UDP socket", SOCK_DGRAM, false, false, true},
        {"a connected UDP socket", SOCK_DGRAM, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Transport transport = c.type == SOCK_STREAM ? Transport::Tcp : Transport::Udp;
        const char *proto = c.type == SOCK_STREAM ? "tcp" : "udp";
        int port = varntest::FreeLoopbackPort(c.type);
        // Port 0 stands for no peer, which makes Bound skip the connect.
        int peer = c.connect ? varntest::FreeLoopbackPort(c.type) : 0;
        ASSERT_GT(port, 0);
        UniqueFd socket = Bound(c.type, port, c.listen, peer);
        ASSERT_TRUE(socket);

        // All three questions are asked while `socket` is open; it closes at the end of each pass,
        // so no case sees the one before.
        auto holders = varn::PortHolders(transport, port);
        std::string text = varn::PortInUseText(transport, port);
        varntest::ProgramOutcome program =
            varntest::RunProgram({PortHolder(), proto, std::to_string(port)});
        if (c.held) {
            ASSERT_EQ(holders.size(), 1u);
            EXPECT_EQ(holders[0].pid, ::getpid());
            EXPECT_EQ(holders[0].name, varntest::OwnCommandName());
            EXPECT_EQ(text, HeldBySelf(port, proto));
            // The program's status tells the answers apart: 0 for a held port, 1 for a free one,
            // and 2 for wrong usage.
            EXPECT_EQ(program.status, 0);
            EXPECT_EQ(program.output, HeldBySelf(port, proto) + "\n");
        } else {
            EXPECT_TRUE(holders.empty());
            // Without a holder the text is just the port and protocol, such as "5353/udp".
            EXPECT_EQ(text, std::to_string(port) + "/" + proto);
            EXPECT_EQ(program.status, 1);
            EXPECT_EQ(program.output, text + "\n");
        }
        // The other transport's port of the same number is not held.
        Transport other = transport == Transport::Tcp ? Transport::Udp : Transport::Tcp;
        // TCP and UDP ports are numbered separately, so a lookup that ignored the transport would
        // fail here in the two held cases.
        EXPECT_TRUE(varn::PortHolders(other, port).empty());
    }
}

TEST(SocketTableTest, EveryHolderIsNamedInPidOrder) {
    int port = varntest::FreeLoopbackPort(SOCK_DGRAM);
    UniqueFd first = Bound(SOCK_DGRAM, port, false);
    ASSERT_TRUE(first);
    // Both sockets need SO_REUSEADDR for the second bind to succeed. Setting it on the first after
    // its own bind is early enough, since the conflict is checked when the child binds.
    int one = 1;
    // A child holding a second socket on the same port.
    ASSERT_EQ(::setsockopt(first.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child inherits `first` and opens a second socket, so it has two on the port, yet the
    // test expects two holders in all: a process is listed once however many sockets it has.
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address = Loopback(port);
        bool bound = ::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        char byte = bound ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // Waits until the child has tried to bind, so the lookup cannot come too early. The parent's
    // write end is closed first; a child that died without writing then ends the read instead of
    // leaving it blocked.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(byte, 'y');
    // Looked up while the child is alive, because its sockets close when it is killed. The checks
    // on the result come after it is reaped, so a failing one leaves no child behind.
    auto holders = varn::PortHolders(Transport::Udp, port);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(holders.size(), 2u);
    // Pids can wrap around, so the child's may be the lower one; min and max give the expected
    // order either way.
    EXPECT_EQ(holders[0].pid, std::min(::getpid(), child));
    EXPECT_EQ(holders[1].pid, std::max(::getpid(), child));
}

TEST(SocketTableTest, DescriptorsThatCannotBeListedAreNamed) {
    std::string failed;
    std::set<ino_t> inodes;
    // 0x7ffffff0 is 2147483632, far above the largest pid Linux hands out, so its descriptor
    // directory cannot exist. The call must return false and put the path it could not list in
    // `failed`.
    EXPECT_FALSE(varn::SocketInodesOf(0x7ffffff0, inodes, failed));
    EXPECT_EQ(failed, "/proc/" + std::to_string(0x7ffffff0) + "/fd");
}

// Covers too few and too many arguments, an unknown protocol, ports just outside 1 to 65535, and a
// number with a letter inside, which must not be read as 6.
TEST(SocketTableTest, UsageErrors) {
    for (const auto &args : std::vector<std::vector<std::string>>{{},
                                                                  {"tcp"},
                                                                  {"sctp", "21"},
                                                                  {"tcp", "0"},
                                                                  {"tcp", "65536"},
                                                                  {"udp", "6x9"},
                                                                  {"tcp", "21", "extra"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // The program's own path comes first, then the arguments of the case; the first case
        // leaves the path alone.
        std::vector<std::string> argv = {PortHolder()};
        argv.insert(argv.end(), args.begin(), args.end());
        varntest::ProgramOutcome outcome = varntest::RunProgram(argv);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.output, "usage: varnportholder tcp|udp PORT\n");
    }
}

} // namespace
