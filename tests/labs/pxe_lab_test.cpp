// The PXE lab: a real network-boot firmware (iPXE's ROM for QEMU's e1000, in a machine that
// QEMU emulates with TCG) boots from the project's TFTP server, started with `varnftp tftp
// start`.
//
// The test process enters a network namespace of its own: a loopback with 127.0.0.1 and
// 127.0.0.2 (in.tftpd exits 66 with 127.0.0.1 alone). The server listens on 127.0.0.1:6969.
// QEMU's user-mode network has its DHCP server name the boot file as a URL on that port
// (`bootfile=tftp://10.0.2.2:6969/FILE`, FILE being the settings' boot loader: the DHCP side
// names the boot file), and forwards the guest's 10.0.2.2 to this namespace's loopback, where
// the server sees the guest as 127.0.0.1.
//
// The boot file is an iPXE script that fetches further files: one proving that it ran, one
// outside the server's root, and a last one that ends the boot. Debian's ROM writes to the
// screen only (it has no serial console), so what the firmware did is read from the wire: a
// capture of every TFTP packet on the loopback (a packet socket), which also shows the options
// negotiated. QEMU is stopped by its pid as soon as the last file is asked for, or after 60 s.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <mutex>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>

#include "support/directory_lab.h"
#include "support/sysroot.h"
#include "varnftp.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kQemu[] = "/usr/bin/qemu-system-x86_64";
constexpr char kRom[] = "/usr/lib/ipxe/qemu/pxe-e1000.rom";
constexpr int kPort = 6969;

// One TFTP packet seen on the loopback.
struct TftpPacket {
    int opcode;                      // 1 RRQ, 3 DATA, 5 ERROR, 6 OACK
    std::vector<std::string> fields; // RRQ: file, mode, options; OACK: options; ERROR: message
    std::string data;                // DATA: the payload
};

// Captures the TFTP packets on the loopback while it lives (UDP to or from the server's port,
// and the transfers' own ports after a request).
class TftpCapture {
public:
    bool Start() {
        fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        if (fd_ < 0)
            return false;
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_IP);
        address.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return false;
        thread_ = std::thread([this] { Loop(); });
        return true;
    }
    ~TftpCapture() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    std::vector<TftpPacket> Packets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }
    bool Requested(const std::string &file) {
        for (const TftpPacket &packet : Packets())
            if (packet.opcode == 1 && !packet.fields.empty() && packet.fields[0] == file)
                return true;
        return false;
    }

private:
    void Loop() {
        unsigned char buffer[65536];
        while (!stop_) {
            pollfd ready = {fd_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr *>(&from), &length);
            // Each packet on the loopback is seen going out and coming in: keep one.
            if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING)
                continue;
            Parse(buffer, static_cast<size_t>(n));
        }
    }

    void Parse(const unsigned char *packet, size_t size) {
        if (size < sizeof(iphdr))
            return;
        const auto *ip = reinterpret_cast<const iphdr *>(packet);
        size_t header = ip->ihl * 4u;
        if (ip->protocol != IPPROTO_UDP || size < header + sizeof(udphdr) + 2)
            return;
        const auto *udp = reinterpret_cast<const udphdr *>(packet + header);
        int source = ntohs(udp->source), dest = ntohs(udp->dest);
        const unsigned char *tftp = packet + header + sizeof(udphdr);
        size_t tftp_size = size - header - sizeof(udphdr);
        int opcode = tftp[0] << 8 | tftp[1];
        std::lock_guard<std::mutex> lock(mutex_);
        if (dest == kPort && opcode == 1) {
            transfer_ports_.push_back(source);
        } else {
            bool ours = false;
            for (int port : transfer_ports_)
                ours = ours || port == source || port == dest;
            if (!ours || opcode < 1 || opcode > 6)
                return;
        }
        TftpPacket parsed{opcode, {}, {}};
        size_t at = opcode == 5 ? 4 : 2;
        if (opcode == 3) {
            parsed.data.assign(reinterpret_cast<const char *>(tftp + 4), tftp_size - 4);
        } else {
            while (at < tftp_size) {
                const char *field = reinterpret_cast<const char *>(tftp + at);
                size_t length = strnlen(field, tftp_size - at);
                parsed.fields.emplace_back(field, length);
                at += length + 1;
            }
        }
        packets_.push_back(std::move(parsed));
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> transfer_ports_;
    std::vector<TftpPacket> packets_;
};

std::string Unavailable() {
    if (::geteuid() != 0)
        return "needs root: the TFTP server and the machine run in a network namespace";
    for (const char *program : {kQemu, kRom, "/usr/sbin/in.tftpd"})
        if (::access(program, F_OK) != 0)
            return std::string(program) + " is missing (scripts/install-deps installs it)";
    return {};
}

class PxeLabTest : public varntest::SysRootTest {
protected:
    void SetUp() override {
        if (std::string why = Unavailable(); !why.empty())
            GTEST_SKIP() << why;
        SysRootTest::SetUp();
        static bool entered = false;
        if (!entered) {
            if (::unshare(CLONE_NEWNET) != 0)
                GTEST_SKIP() << "the kernel refuses a network namespace here: "
                             << std::strerror(errno);
            entered = true;
            for (const std::vector<std::string> &command :
                 {std::vector<std::string>{"/usr/sbin/ip", "link", "set", "lo", "up"},
                  std::vector<std::string>{"/usr/sbin/ip", "addr", "add", "127.0.0.2/8", "dev",
                                           "lo"}})
                ASSERT_EQ(lab_.Run(command).status, 0) << command[1];
        }
        std::string script = std::string(VARN_TEST_SOURCE_DIR) + "/servers/init.d/tftp";
        fs::copy_file(script, Path("/etc/init.d/tftp"), fs::copy_options::overwrite_existing);
        WriteFile("/etc/varn/tftp.conf", "address=127.0.0.1:" + std::to_string(kPort) + "\n");
        const std::string url = "tftp://10.0.2.2:" + std::to_string(kPort) + "/";
        WriteFile("/share/pxe/boot.ipxe", "#!ipxe\n"
                                          "imgfetch " +
                                              url +
                                              "ran.txt\n"
                                              "imgfetch " +
                                              url +
                                              "../outside.txt ||\n"
                                              "imgfetch " +
                                              url + "done.txt ||\n");
        WriteFile("/share/pxe/ran.txt", "the script ran\n");
        WriteFile("/share/pxe/done.txt", "done\n");
        WriteFile("/share/outside.txt", "outside the root\n");
        ::chmod(Path("").c_str(), 0755);
        ::chmod(Path("/share").c_str(), 0755);
        ::chmod(Path("/share/pxe").c_str(), 0755);
    }
    void TearDown() override {
        if (!IsSkipped())
            Cli({"tftp", "stop"});
        SysRootTest::TearDown();
    }

    varntest::LabOutcome Cli(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {std::string(VARN_TEST_BUILD_DIR) + "/cli/varnftp", "--root", root()});
        return lab_.Run(args);
    }

    void Configure(const char *from, const char *to) {
        TFTPCONF conf{};
        conf.blEnabled = 1;
        conf.blPXEEnabled = 1;
        conf.blAllowAllClients = *from ? 0 : 1;
        std::snprintf(conf.szRootPath, sizeof conf.szRootPath, "%s", Path("/share/pxe").c_str());
        std::strcpy(conf.szPXEBootLoader, "boot.ipxe");
        std::strcpy(conf.szClientFrom, from);
        std::strcpy(conf.szClientTo, to);
        conf.blXferLog = 1;
        conf.nTimeout = 2;
        ASSERT_EQ(VARNTFTPConfSet(&conf), 0);
    }

    // Boots the machine with the boot file the settings name, until `done` holds or 60 s.
    // Returns the seconds it took.
    double Boot(const std::function<bool()> &done) {
        TFTPCONF conf{};
        EXPECT_EQ(VARNTFTPConfGet(&conf), 0);
        std::string bootfile =
            "tftp://10.0.2.2:" + std::to_string(kPort) + "/" + conf.szPXEBootLoader;
        varntest::LabProcess qemu;
        auto started = Clock::now();
        EXPECT_TRUE(qemu.Start({kQemu, "-machine", "accel=tcg", "-m", "128", "-display", "none",
                                "-no-reboot", "-serial", "file:" + Path("/serial.log"), "-netdev",
                                "user,id=n0,bootfile=" + bootfile, "-device",
                                std::string("e1000,netdev=n0,romfile=") + kRom, "-boot", "n"},
                               Path("/qemu.log")));
        while (!done() && qemu.Running() && Clock::now() - started < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        qemu.Stop();
        return seconds;
    }

    varntest::DirectoryLab lab_{varntest::NssClient::Nslcd}; // for Run() only
};

TEST_F(PxeLabTest, TheFirmwareBootsTheBootLoaderTheSettingsName) {
    Configure("", "");
    ASSERT_EQ(Cli({"tftp", "start"}).status, 0) << Cli({"tftp", "status"}).output;
    TftpCapture capture;
    ASSERT_TRUE(capture.Start()) << std::strerror(errno);
    double seconds = Boot([&] { return capture.Requested("done.txt"); });
    RecordProperty("boot_seconds", std::to_string(seconds));
    std::vector<TftpPacket> packets = capture.Packets();

    // The boot file was asked for with blksize and tsize, and the server agreed to both.
    const TftpPacket *request = nullptr;
    const TftpPacket *agreed = nullptr;
    for (const TftpPacket &packet : packets) {
        if (packet.opcode == 1 && !request && packet.fields[0] == "boot.ipxe")
            request = &packet;
        if (packet.opcode == 6 && request && !agreed)
            agreed = &packet;
    }
    ASSERT_NE(request, nullptr) << "the firmware never asked for the boot file";
    ASSERT_NE(agreed, nullptr) << "no option acknowledgement";
    auto option = [](const TftpPacket &packet, const std::string &name) -> std::string {
        for (size_t i = 0; i + 1 < packet.fields.size(); ++i)
            if (packet.fields[i] == name)
                return packet.fields[i + 1];
        return "-";
    };
    EXPECT_NE(option(*request, "blksize"), "-");
    EXPECT_EQ(option(*agreed, "blksize"), option(*request, "blksize"));
    EXPECT_EQ(option(*request, "tsize"), "0");
    EXPECT_EQ(option(*agreed, "tsize"),
              std::to_string(fs::file_size(Path("/share/pxe/boot.ipxe"))));

    // The script ran and fetched its files; the one outside the root was refused and no byte
    // of it was sent.
    EXPECT_TRUE(capture.Requested("ran.txt"));
    EXPECT_TRUE(capture.Requested("../outside.txt"));
    EXPECT_TRUE(capture.Requested("done.txt"));
    bool refused = false;
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].data.find("outside the root"), std::string::npos);
        if (packets[i].opcode == 1 && packets[i].fields[0] == "../outside.txt")
            for (size_t j = i + 1; j < packets.size() && !refused; ++j)
                refused = packets[j].opcode == 5;
    }
    EXPECT_TRUE(refused) << "no error answered the request outside the root";
}

TEST_F(PxeLabTest, AClientOutsideTheAllowedRangeIsRefused) {
    // The guest reaches the server as 127.0.0.1, outside this range.
    Configure("127.0.0.2", "127.0.0.9");
    ASSERT_EQ(Cli({"tftp", "start"}).status, 0);
    TftpCapture capture;
    ASSERT_TRUE(capture.Start()) << std::strerror(errno);
    auto refused = [&] {
        for (const TftpPacket &packet : capture.Packets())
            if (packet.opcode == 5)
                return true;
        return false;
    };
    Boot(refused);
    EXPECT_TRUE(capture.Requested("boot.ipxe"));
    EXPECT_TRUE(refused()) << "the request was not answered with an error";
    for (const TftpPacket &packet : capture.Packets())
        EXPECT_NE(packet.opcode, 3) << "data was sent to a client outside the range";
    EXPECT_FALSE(capture.Requested("ran.txt"));
}

} // namespace
