// config_check_bench: what the session module's test of a confined login's daemon costs
// (sshd/checked_config.h: the record read, the daemon's configuration read as it reads it and
// compared, the program and the listener looked at), timed alone in a child of this process,
// which stands for the listener (it holds a listening socket), once for each way the listener
// is known: by the sockets the record names, and by its start after a record made while the
// daemon was stopped. Over Debian's main configuration (/usr/share/openssh/sshd_config, when
// installed) and the fragment, below a temporary root. Markdown on stdout; needs root (the
// record is root's alone). Outside the tests' harness, whose interposed system calls would be
// measured with it.
//
//   config_check_bench [COUNT]      (2000 by default)
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/proc_stat.h"
#include "common/unique_fd.h"
#include "sshd/checked_config.h"
#include "sshd/sftp_fragment.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Latency {
    double median = 0, p90 = 0;
};

std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The check timed `count` times in a child; `recorded` says how the record knows the
// listener. Nothing when the check fails.
std::optional<Latency> TimeCheck(const std::string &root, bool recorded, int count) {
    varn::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct stat socket_stat {};
    if (!listener ||
        ::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 || ::fstat(listener.get(), &socket_stat) != 0)
        return std::nullopt;
    varn::sshd::CheckedConfig record;
    std::string error;
    std::optional<varn::ProcStat> self = varn::ReadProcStat("/proc/self/stat");
    if (!self ||
        !varn::sshd::ReadDaemonConfig(root + varn::sshd::kMainConfigPath, record.files, error) ||
        !varn::sshd::ProgramIdentity("/proc/self/exe", record.program_identity, error) ||
        !varn::sshd::CurrentBootId(record.boot_id, error)) {
        std::fprintf(stderr, "config_check_bench: %s\n", error.c_str());
        return std::nullopt;
    }
    record.program = "/proc/self/exe";
    if (recorded) {
        record.listener = varn::sshd::Listener{::getpid(), self->start_ticks, {socket_stat.st_ino}};
        record.tick = varn::sshd::BootTicks();
    } else {
        record.tick = self->start_ticks - 1;
    }
    if (!varn::sshd::WriteCheckedConfig(root + varn::sshd::kCheckedConfigPath, record, error)) {
        std::fprintf(stderr, "config_check_bench: %s\n", error.c_str());
        return std::nullopt;
    }
    int results[2];
    if (::pipe(results) != 0)
        return std::nullopt;
    pid_t child = ::fork();
    if (child == 0) {
        std::vector<double> samples;
        for (int i = 0; i < count; ++i) {
            auto start = Clock::now();
            std::optional<std::string> problem = varn::sshd::ConfigCheckProblem();
            samples.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            if (problem) {
                std::fprintf(stderr, "config_check_bench: %s\n", problem->c_str());
                ::_exit(1);
            }
        }
        std::sort(samples.begin(), samples.end());
        Latency latency{samples[samples.size() / 2], samples[samples.size() * 9 / 10]};
        ssize_t written = ::write(results[1], &latency, sizeof latency);
        ::_exit(written == sizeof latency ? 0 : 1);
    }
    ::close(results[1]);
    Latency latency;
    ssize_t got = ::read(results[0], &latency, sizeof latency);
    ::close(results[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != sizeof latency || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return latency;
}

} // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: config_check_bench [COUNT]\n");
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "config_check_bench: needs root (the record is root's alone)\n");
        return 1;
    }
    char pattern[] = "/tmp/varn-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const std::string root = pattern;
    ::chmod(root.c_str(), 0755);
    fs::create_directories(root + "/etc/ssh/sshd_config.d");
    fs::create_directories(root + "/run/varn/sshd");
    fs::create_directories(root + "/var/lib/varn/sshd");
    const std::string include = "Include /etc/ssh/sshd_config.d/*.conf";
    const std::string rooted = "Include " + root + "/etc/ssh/sshd_config.d/*.conf";
    std::string main = ReadText("/usr/share/openssh/sshd_config");
    if (size_t at = main.find(include); at != std::string::npos)
        main.replace(at, include.size(), rooted);
    else
        main = rooted + "\nUsePAM yes\nSubsystem sftp internal-sftp\n";
    WriteText(root + varn::sshd::kMainConfigPath, main);
    std::string fragment, error;
    if (!varn::sshd::FragmentText(root + "/run/varn/sshd/session/root", 22, fragment, error))
        return 1;
    WriteText(root + "/etc/ssh/sshd_config.d/varn-sftp.conf", fragment);
    ::setenv("VARN_SYSROOT", root.c_str(), 1);
    std::printf("The session module's test of a confined login's daemon (us, median and 90th "
                "percentile of %d; a main configuration of %zu bytes and the fragment)\n\n"
                "| listener known by | median | p90 |\n|---|---|---|\n",
                count, main.size());
    int status = 0;
    for (bool recorded : {true, false}) {
        std::optional<Latency> latency = TimeCheck(root, recorded, count);
        if (!latency) {
            status = 1;
            continue;
        }
        std::printf("| %s | %.1f | %.1f |\n",
                    recorded ? "its sockets (the record names it)" : "its start (after the record)",
                    latency->median, latency->p90);
    }
    std::fflush(stdout);
    fs::remove_all(root);
    return status;
}
