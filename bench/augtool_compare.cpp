// The settings file as a script edits it: the `varnftp` command beside augeas' augtool
// (Shellvars lens), each run as a whole process, for one key set, fifteen keys set and
// fifteen keys read, over a settings file of N other keys. Run by `varnftp_bench --augtool`
// (scripts/bench --augtool), never in CI.
//
// Every run writes values other than the file holds (two records take turns), so that both
// tools write each time. The command's writes are durable (each key write fsyncs its file and
// directory); augtool fsyncs its new file before the rename but not the directory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <functional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench.h"

extern char **environ;

namespace varnbench {
namespace {

constexpr char kAugtool[] = "augtool";
constexpr int kRuns = 7;

// The fifteen keys of the FTP record with the values of either record, and the command's
// field names for them.
struct Key {
    const char *key, *field, *first, *second;
};
constexpr Key kKeys[] = {
    {"ftpport", "port", "21", "2121"},
    {"ftp_trans_ext_ip", "trans-ext-ip", "no", "yes"},
    {"ftpflowcontrol", "flow-control", "no", "yes"},
    {"ftpmaxuploadrate", "max-upload-rate", "0", "100"},
    {"ftpmaxdownloadrate", "max-download-rate", "0", "200"},
    {"ftpanonymouslogin", "anonymous-login", "no", "yes"},
    {"ftpanonymouschroot", "anonymous-chroot", "yes", "no"},
    {"ftpanonymousroot", "anonymous-root", "/share/Public", "/share/Other"},
    {"ftplowport", "low-port", "55536", "50000"},
    {"ftphighport", "high-port", "56559", "51000"},
    {"ftpsupportutf8", "support-utf8", "yes", "no"},
    {"ftpmaxconnperip", "max-conn-per-ip", "10", "5"},
    {"ftpxferlog", "xfer-log", "yes", "no"},
    {"ftp_enable_fxp", "enable-fxp", "no", "yes"},
    {"ftpUserChroot", "user-chroot", "yes", "no"},
};

// Runs a program to its end with its output discarded; the wall time, or -1 when it failed
// (with `why`: its exit status or the signal that ended it).
double Run(const std::vector<std::string> &args, const std::string &root, bool quiet = false,
           std::string *why = nullptr) {
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e)
        env_text.push_back(*e);
    env_text.push_back("VARN_SYSROOT=" + root);
    env_text.push_back("HOME=" + root); // augtool keeps a command history in $HOME
    std::vector<char *> argv, envp;
    std::vector<std::string> args_copy = args;
    for (std::string &arg : args_copy)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (std::string &entry : env_text)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int status = 0;
    bool ok = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0 &&
              ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    posix_spawn_file_actions_destroy(&actions);
    if (!ok && why)
        *why = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
               : WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                   : "not run";
    return ok ? elapsed.count() : -1;
}

using Args = std::vector<std::string>;

Args Augtool(const std::string &root, const std::string &commands_file) {
    return {kAugtool, "-r",         root, "--noautoload", "-t", "Shellvars incl /etc/varninfo.conf",
            "-f",     commands_file};
}

// A value as an augtool command gives it: quoted, with the quotes the settings file keeps.
std::string Quoted(const char *value) {
    std::string text = "\"\\\"";
    text += value;
    text += "\\\"\"";
    return text;
}

// The value of a key in the record of `turn` (1: the first values). The anonymous root must
// be a directory that exists, for the command checks it: one of two below the run's root.
std::string ValueOf(const Key &k, int turn, const std::string &root) {
    if (std::string_view(k.key) == "ftpanonymousroot")
        return root + (turn ? k.first : k.second);
    return turn ? k.first : k.second;
}

std::string Settings(long others, const std::string &root) {
    std::string text;
    char line[64];
    for (long i = 0; i < others; ++i) {
        std::snprintf(line, sizeof line, "benchkey%06ld=\"value %06ld\"\n", i, i);
        text += line;
    }
    for (const Key &k : kKeys)
        text += std::string(k.key) + "=\"" + ValueOf(k, 1, root) + "\"\n";
    return text + "userHomeEnable=\"yes\"\nftptimeout=\"300\"\n";
}

bool Write(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string FormatMs(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
    return text;
}

} // namespace

int RunAugtoolComparison(const std::vector<long> &sizes, const std::string &dir) {
    if (Run({kAugtool, "--version"}, "/", true) < 0) {
        std::fprintf(stderr, "varnftp_bench: augtool not found (Debian augeas-tools)\n");
        return 1;
    }
    std::printf("| operation | N | varnftp | augtool | augtool / varnftp |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    for (long size : sizes) {
        std::string root = dir + "/varnftp-augtool-XXXXXX";
        if (!::mkdtemp(root.data()))
            return 1;
        // The command checks that the anonymous root it writes is a directory (ValueOf).
        for (const char *sub :
             {"/etc", "/etc/varn", "/run", "/share", "/share/Public", "/share/Other"})
            ::mkdir((root + sub).c_str(), 0755);
        if (!Write(root + "/etc/varninfo.conf", Settings(size, root)) ||
            !Write(root + "/etc/varn/services.conf", "ftpd=\"1\"\nftpd-ssl=\"2\"\n"))
            return 1;
        // The commands of either turn.
        const std::string set_one[2] = {root + "/set-one-0", root + "/set-one-1"};
        const std::string set_all[2] = {root + "/set-all-0", root + "/set-all-1"};
        const std::string get_all = root + "/get-all";
        std::string gets;
        for (int turn = 0; turn < 2; ++turn) {
            const std::string timeout = std::to_string(301 + turn);
            Write(set_one[turn], "set /files/etc/varninfo.conf/ftptimeout " +
                                     Quoted(timeout.c_str()) + "\nsave\n");
            std::string sets;
            for (const Key &k : kKeys) {
                sets += "set /files/etc/varninfo.conf/";
                sets += k.key;
                sets += ' ';
                sets += Quoted(ValueOf(k, turn, root).c_str());
                sets += '\n';
            }
            Write(set_all[turn], sets + "save\n");
        }
        for (const Key &k : kKeys)
            gets += "get /files/etc/varninfo.conf/" + std::string(k.key) + "\n";
        Write(get_all, gets);

        struct Op {
            const char *name;
            std::function<Args(int)> ours, theirs;
        };
        const std::string command = VARN_BENCH_CLI;
        const Op ops[] = {
            {"set one key",
             [&](int turn) {
                 return Args{command, "ftp", "timeout", std::to_string(301 + turn)};
             },
             [&](int turn) { return Augtool(root, set_one[turn]); }},
            {"set fifteen keys",
             [&](int turn) {
                 Args args{command, "ftp", "set"};
                 for (const Key &k : kKeys)
                     args.push_back(
                         std::string(k.field).append("=").append(ValueOf(k, turn, root)));
                 return args;
             },
             [&](int turn) { return Augtool(root, set_all[turn]); }},
            {"read fifteen keys",
             [&](int) {
                 return Args{command, "ftp", "show"};
             },
             [&](int) { return Augtool(root, get_all); }},
        };
        for (const Op &op : ops) {
            // Which values the file holds (1: the first ones): every write turns to the others.
            int state = 1;
            std::vector<double> ours, theirs;
            std::string our_failure, their_failure;
            for (int run = 0; run < kRuns; ++run) {
                // A run that failed changed nothing: the next one writes the same values.
                ours.push_back(Run(op.ours(1 - state), root, false, &our_failure));
                state = ours.back() < 0 ? state : 1 - state;
                theirs.push_back(Run(op.theirs(1 - state), root, true, &their_failure));
                state = theirs.back() < 0 ? state : 1 - state;
            }
            std::sort(ours.begin(), ours.end());
            std::sort(theirs.begin(), theirs.end());
            if (ours.front() < 0 || theirs.front() < 0) {
                std::printf("| %s | %ld | %s | %s | |\n", op.name, size,
                            ours.front() < 0 ? ("failed: " + our_failure).c_str()
                                             : FormatMs(ours[ours.size() / 2]).c_str(),
                            theirs.front() < 0 ? ("failed: " + their_failure).c_str()
                                               : FormatMs(theirs[theirs.size() / 2]).c_str());
                continue;
            }
            double a = ours[ours.size() / 2], b = theirs[theirs.size() / 2];
            std::printf("| %s | %ld | %s | %s | %.1f |\n", op.name, size, FormatMs(a).c_str(),
                        FormatMs(b).c_str(), b / a);
        }
        ::nftw(
            root.c_str(),
            [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    return 0;
}

} // namespace varnbench
