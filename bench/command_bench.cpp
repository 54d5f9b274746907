// command_bench: the `varnftp` commands over every account, rule and group, as whole
// processes, against one pass over the accounts, the groups and the rules.
//
//   command_bench [--sizes=10000,50000,200000] [--first-uids=20000,100000] [--samples=3]
//                 [--limit=SECONDS] [--cli=PATH] [--commands=NAME,...] [--outputs=DIR]
//                 [--storage=DIR] [--keep] [--real-files]
//
// For each size and first uid, a system root below --storage (default /dev/shm) holds the
// population of directory_population.h (its uids from the first uid given: the platform's
// listings hold uids 500 to 65533 only, so 100,000 puts every account outside them), its
// rule file, settings and shares, every home and rule directory, nss_wrapper's account files,
// and a control script of the FTP server that prints a fixed configuration (so that `ftp
// check` measures the command's own part, not a trial run of the server). Then, `samples`
// times each, the median counting:
// - the floor: a fresh process (this program, --floor) with nss_wrapper preloaded that walks
//   every account (getpwent_r), every group (getgrent_r) and reads the rule file, splitting it
//   into lines; and the floor with directories (--floor-dirs), which also opens each rule's
//   directory by its path (O_PATH) and reads its status, the least that examining every
//   rule's directory costs (chroot check, ftp check, and chroot who for each confined account);
// - each command (kCommands), `varnftp --root ROOT ...` with nss_wrapper preloaded, its output
//   to a file (kept in --outputs when given, to compare two builds' answers).
// Measured: the wall time of the whole process and its peak RSS (wait4's ru_maxrss). A command
// that runs longer than --limit (default 300 s) is killed and shows as "> limit". The table
// goes to stdout as Markdown, the progress to stderr. --keep leaves the roots in place and
// prints how to run a command in each (for a profiler). --real-files puts the accounts in the
// system's own files instead (a copy of /etc bound over /etc in a private mount namespace, as
// root), read through the C library's files module, which reads the file from its start at
// every lookup: the case of an appliance's local accounts.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <map>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "directory_population.h"
#include "options.h"
#include "report.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Command {
    const char *name;
    std::vector<std::string> args;
};

const std::vector<Command> kCommands = {
    {"chroot who", {"chroot", "who"}},     {"chroot who --json", {"--json", "chroot", "who"}},
    {"chroot check", {"chroot", "check"}}, {"chroot list", {"chroot", "list"}},
    {"chroot users", {"chroot", "users"}}, {"chroot others", {"chroot", "others"}},
    {"ftp check", {"ftp", "check"}},       {"sftp show", {"sftp", "show"}},
};

struct Options {
    std::vector<long> sizes = {10000, 50000, 200000};
    std::vector<long> first_uids = {20000, 100000};
    int samples = 3;
    double limit = 300;
    std::string cli = VARN_BENCH_CLI;
    std::vector<std::string> commands;
    std::string outputs;
    std::string storage = "/dev/shm";
    bool keep = false; // leave the roots, and print how to run a command in one
    // The accounts in the system's own files (a private copy of /etc bound over /etc in a
    // mount namespace of this process), read through the C library's files module, where
    // every lookup reads the file from its start; otherwise nss_wrapper's.
    bool real_files = false;
};

struct Run {
    bool finished = false; // exited (with any status) within the limit
    int status = 0;        // the exit status when it finished
    double seconds = 0;
    long peak_kib = 0; // ru_maxrss
};

// Runs `args` with `env` added to ours, stdout to `out`, stderr to `err`; kills it after
// `limit` seconds.
Run Spawn(const std::vector<std::string> &args, const std::vector<std::string> &env,
          const std::string &out, const std::string &err, double limit) {
    Run run;
    const auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid < 0)
        return run;
    if (pid == 0) {
        for (const std::string &entry : env)
            ::putenv(const_cast<char *>(entry.c_str()));
        int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)
            ::_exit(127);
        std::vector<char *> argv;
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    const auto deadline = start + std::chrono::duration<double>(limit);
    for (;;) {
        int status = 0;
        rusage usage{};
        pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            run.peak_kib = usage.ru_maxrss;
            run.finished = WIFEXITED(status);
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return run;
        }
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            run.seconds = limit;
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The floor: one pass over the accounts, the groups and the rule file's lines; with
// `directories`, also one examination of each rule's directory (opened by its whole path,
// O_PATH, and its status read), the least a check of every rule's directory costs.
int Floor(const std::string &root, bool directories) {
    std::vector<char> buffer(1 << 16);
    long accounts = 0, groups = 0, lines = 0, examined = 0;
    std::unordered_map<unsigned long, std::string> homes;
    ::setpwent();
    for (;;) {
        passwd entry{};
        passwd *found = nullptr;
        if (::getpwent_r(&entry, buffer.data(), buffer.size(), &found) != 0 || !found)
            break;
        ++accounts;
        if (directories)
            homes.try_emplace(entry.pw_uid, entry.pw_dir);
    }
    ::endpwent();
    ::setgrent();
    for (;;) {
        group entry{};
        group *found = nullptr;
        if (::getgrent_r(&entry, buffer.data(), buffer.size(), &found) != 0 || !found)
            break;
        ++groups;
    }
    ::endgrent();
    // The population's one share is "pub".
    std::string pub;
    std::ifstream registry(root + "/etc/varn/shares.conf");
    for (std::string line; std::getline(registry, line);)
        if (line.rfind("path=", 0) == 0 && pub.empty())
            pub = line.substr(5);
    std::ifstream in(root + "/usr/varn/etc/ftpchrootrule.conf");
    std::vector<std::string> kept;
    for (std::string line; std::getline(in, line);) {
        if (directories) {
            const size_t first = line.find(':'), second = line.find(':', first + 1);
            const std::string target = line.substr(second + 1);
            std::string path;
            if (target == "/home")
                path = homes[std::strtoul(line.c_str() + first + 1, nullptr, 10)];
            else if (target.rfind("/pub", 0) == 0)
                path = pub + target.substr(4);
            struct stat st {};
            int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
            if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
                ++examined;
            if (fd >= 0)
                ::close(fd);
        }
        kept.push_back(std::move(line));
    }
    lines = static_cast<long>(kept.size());
    std::printf("%ld accounts, %ld groups, %ld lines, %ld directories\n", accounts, groups, lines,
                examined);
    return accounts > 0 && lines > 0 ? 0 : 1;
}

std::string Write(const std::string &path, const std::string &text, fs::perms mode) {
    std::ofstream(path, std::ios::trunc) << text;
    std::error_code ec;
    fs::permissions(path, mode, ec);
    return ec ? "cannot write " + path : std::string();
}

struct Setting {
    long size;
    long first_uid;
    std::string root;
    std::string accounts; // nss_wrapper's files
    bool real_files = false;
};

std::string Prepare(Setting &setting, const std::string &storage) {
    char dir[] = "/varn-cmdbench-XXXXXX";
    std::string pattern = storage + dir;
    if (!::mkdtemp(pattern.data()))
        return "cannot make a directory below " + storage;
    setting.root = pattern + "/root";
    setting.accounts = pattern + "/nss";
    fs::create_directories(setting.root);
    fs::create_directories(setting.accounts);
    auto population = varnbench::MakePopulation(setting.size, setting.root + "/home",
                                                static_cast<unsigned>(setting.first_uid));
    std::string error = varnbench::WriteRoot(population, setting.root);
    if (error.empty())
        error = varnbench::WriteAccountFiles(population, setting.accounts);
    if (error.empty()) {
        fs::create_directories(setting.root + "/etc/init.d");
        error = Write(setting.root + "/etc/init.d/ftpd",
                      "#!/bin/sh\n[ \"$1\" = check ] || exit 1\necho 'mode: plain'\n"
                      "echo 'listen=YES'\n",
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
    }
    return error;
}

// Binds a copy of /etc holding the population's accounts over /etc (in this process's own
// mount namespace, made private first).
std::string BindAccounts(const Setting &setting) {
    const std::string etc = fs::path(setting.root).parent_path().string() + "/etc";
    std::error_code ec;
    fs::copy("/etc", etc, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec)
        return "cannot copy /etc: " + ec.message();
    for (const char *file : {"passwd", "group"}) {
        std::ifstream added(setting.accounts + "/" + file);
        std::ofstream(etc + "/" + file, std::ios::app) << added.rdbuf();
    }
    if (::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
        return std::string("cannot bind the copy of /etc: ") + std::strerror(errno);
    return {};
}

std::vector<std::string> Environment(const Setting &setting) {
    if (setting.real_files)
        return {};
    return {std::string("LD_PRELOAD=") + VARN_BENCH_NSS_WRAPPER,
            "NSS_WRAPPER_PASSWD=" + setting.accounts + "/passwd",
            "NSS_WRAPPER_GROUP=" + setting.accounts + "/group"};
}

struct Figures {
    std::vector<double> seconds;
    std::vector<double> peaks;
    bool over_limit = false;
    int status = 0;
    long output_bytes = 0;
};

std::string PeakText(double kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", kib / 1024);
    return text;
}

std::string Slug(const std::string &name) {
    std::string slug;
    for (char c : name)
        slug += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return slug;
}

int Main(const Options &options) {
    if (options.real_files && (::unshare(CLONE_NEWNS) != 0 ||
                               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
        std::cerr << "command_bench: --real-files needs a mount namespace of its own (root): "
                  << std::strerror(errno) << "\n";
        return 1;
    }
    struct Row {
        long size, first_uid;
        std::string command;
        Figures figures, floor, floor_dirs;
    };
    std::vector<Row> rows;
    for (long size : options.sizes) {
        for (long first_uid : options.first_uids) {
            Setting setting{size, first_uid, {}, {}, options.real_files};
            std::cerr << "command_bench: " << size << " accounts from uid " << first_uid << "\n";
            std::string error = Prepare(setting, options.storage);
            if (error.empty() && setting.real_files)
                error = BindAccounts(setting);
            if (!error.empty()) {
                std::cerr << "command_bench: " << error << "\n";
                return 1;
            }
            const std::string scratch = fs::path(setting.root).parent_path().string();
            Figures floor, floor_dirs;
            for (int s = 0; s < options.samples; ++s) {
                for (Figures *f : {&floor, &floor_dirs}) {
                    Run run = Spawn(
                        {"/proc/self/exe", f == &floor ? "--floor" : "--floor-dirs", setting.root},
                        Environment(setting), scratch + "/floor.out", scratch + "/floor.err",
                        options.limit);
                    if (!run.finished || run.status != 0)
                        std::cerr << "command_bench: the floor failed\n";
                    f->seconds.push_back(run.seconds);
                    f->peaks.push_back(static_cast<double>(run.peak_kib));
                }
            }
            for (const Command &command : kCommands) {
                if (!options.commands.empty() &&
                    std::find(options.commands.begin(), options.commands.end(), command.name) ==
                        options.commands.end())
                    continue;
                std::vector<std::string> args = {options.cli, "--root", setting.root};
                args.insert(args.end(), command.args.begin(), command.args.end());
                Figures figures;
                const std::string out = scratch + "/" + Slug(command.name) + ".out";
                for (int s = 0; s < options.samples && !figures.over_limit; ++s) {
                    Run run = Spawn(args, Environment(setting), out, out + ".err", options.limit);
                    figures.over_limit = !run.finished;
                    figures.status = run.status;
                    figures.seconds.push_back(run.seconds);
                    figures.peaks.push_back(static_cast<double>(run.peak_kib));
                    std::cerr << "  " << command.name << ": "
                              << (run.finished ? varnbench::FormatTime(run.seconds) : "killed")
                              << ", " << PeakText(static_cast<double>(run.peak_kib)) << "\n";
                }
                std::error_code ec;
                figures.output_bytes = static_cast<long>(fs::file_size(out, ec));
                if (!options.outputs.empty()) {
                    fs::create_directories(options.outputs);
                    const std::string kept = options.outputs + "/" + std::to_string(size) + "-" +
                                             std::to_string(first_uid) + "-" + Slug(command.name);
                    fs::copy_file(out, kept + ".out", fs::copy_options::overwrite_existing, ec);
                    fs::copy_file(out + ".err", kept + ".err", fs::copy_options::overwrite_existing,
                                  ec);
                }
                rows.push_back({size, first_uid, command.name, figures, floor, floor_dirs});
            }
            if (setting.real_files)
                ::umount2("/etc", MNT_DETACH);
            std::error_code ec;
            if (options.keep) {
                std::cerr << "command_bench: kept " << scratch << ": ";
                for (const std::string &entry : Environment(setting))
                    std::cerr << entry << " ";
                std::cerr << options.cli << " --root " << setting.root << " ...\n";
            } else {
                fs::remove_all(scratch, ec);
            }
        }
    }

    std::cout << "| command | accounts | first uid | time | floor | time / floor | floor with "
                 "directories | time / it | peak RSS | floor RSS | output | exit |\n"
                 "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const Row &row : rows) {
        const double time = varnbench::Median(row.figures.seconds);
        const double floor = varnbench::Median(row.floor.seconds);
        const double floor_dirs = varnbench::Median(row.floor_dirs.seconds);
        const bool over = row.figures.over_limit;
        std::cout << "| `" << row.command << "` | " << row.size << " | " << row.first_uid << " | "
                  << (over ? "> " + varnbench::FormatTime(options.limit)
                           : varnbench::FormatTime(time))
                  << " | " << varnbench::FormatTime(floor) << " | "
                  << (over ? std::string("-") : varnbench::FormatRatio(time / floor, "x")) << " | "
                  << varnbench::FormatTime(floor_dirs) << " | "
                  << (over ? std::string("-") : varnbench::FormatRatio(time / floor_dirs, "x"))
                  << " | "
                  << (over ? std::string("-") : PeakText(varnbench::Median(row.figures.peaks)))
                  << " | " << PeakText(varnbench::Median(row.floor.peaks)) << " | "
                  << row.figures.output_bytes / 1024 << " KiB | "
                  << (over ? std::string("-") : std::to_string(row.figures.status)) << " |\n";
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--floor")
        return Floor(argv[2], false);
    if (argc == 3 && std::string(argv[1]) == "--floor-dirs")
        return Floor(argv[2], true);
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (auto v = varnbench::OptionValue(arg, "--sizes"))
            options.sizes = varnbench::SizeList(*v);
        else if (auto v = varnbench::OptionValue(arg, "--first-uids"))
            options.first_uids = varnbench::SizeList(*v);
        else if (auto v = varnbench::OptionValue(arg, "--samples"))
            options.samples = std::max(1, std::atoi(v->c_str()));
        else if (auto v = varnbench::OptionValue(arg, "--limit"))
            options.limit = std::atof(v->c_str());
        else if (auto v = varnbench::OptionValue(arg, "--cli"))
            options.cli = *v;
        else if (auto v = varnbench::OptionValue(arg, "--commands"))
            options.commands = varnbench::CommaList(*v);
        else if (auto v = varnbench::OptionValue(arg, "--outputs"))
            options.outputs = *v;
        else if (auto v = varnbench::OptionValue(arg, "--storage"))
            options.storage = *v;
        else if (arg == "--keep")
            options.keep = true;
        else if (arg == "--real-files")
            options.real_files = true;
        else {
            std::cerr << "usage: command_bench [--sizes=N,...] [--first-uids=UID,...] "
                         "[--samples=N] [--limit=SECONDS] [--cli=PATH] [--commands=NAME,...] "
                         "[--outputs=DIR] [--storage=DIR] [--keep] [--real-files]\n";
            return 2;
        }
    }
    return Main(options);
}
