// varnftp_bench: how close each operation comes to the physical cost of its files, and how
// its cost grows with N.
//
//   varnftp_bench [--sizes=1000,10000,100000] [--min-time=SECONDS] [--filter=REGEX]
//                 [--backend-limit=SECONDS] [--repetitions=COUNT] [--keep-roots]
//                 [--benchmark_...]
//
// For each size the driver makes a fresh root below $TMPDIR with N generated accounts and runs
// itself as a worker there, with nss_wrapper preloaded (it reads its account files once per
// process, hence one process per size). The worker runs the operations and their floors with
// Google Benchmark, its console output going to stderr, and hands its figures back in a file.
// The driver then prints, per operation and N, the time of one call, the time of its floor,
// their ratio, the growth of both from N/10 to N, and the fsyncs and reads of the operation's
// file per call.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <iostream>
#include <map>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench.h"

extern char **environ;

namespace {

using varnbench::Context;

struct Options {
    std::vector<long> sizes{1000, 10000, 100000};
    double min_time = 0.1;
    double backend_limit = 60;
    int repetitions = 5;
    std::string filter;
    bool keep_roots = false;
    std::vector<std::string> passthrough; // --benchmark_* flags, for the workers
    // Worker only.
    bool worker = false;
    long size = 0;
    std::string root;
    std::string results;
};

std::optional<std::string> Value(const std::string &arg, const std::string &flag) {
    if (arg.rfind(flag + "=", 0) != 0)
        return std::nullopt;
    return arg.substr(flag.size() + 1);
}

bool ParseOptions(int argc, char **argv, Options &options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (auto v = Value(arg, "--sizes")) {
            options.sizes.clear();
            std::stringstream list(*v);
            std::string item;
            while (std::getline(list, item, ','))
                options.sizes.push_back(std::strtol(item.c_str(), nullptr, 10));
        } else if (auto v = Value(arg, "--min-time")) {
            options.min_time = std::strtod(v->c_str(), nullptr);
        } else if (auto v = Value(arg, "--backend-limit")) {
            options.backend_limit = std::strtod(v->c_str(), nullptr);
        } else if (auto v = Value(arg, "--repetitions")) {
            options.repetitions = static_cast<int>(std::strtol(v->c_str(), nullptr, 10));
        } else if (auto v = Value(arg, "--filter")) {
            options.filter = *v;
        } else if (arg == "--keep-roots") {
            options.keep_roots = true;
        } else if (arg == "--worker") {
            options.worker = true;
        } else if (auto v = Value(arg, "--size")) {
            options.size = std::strtol(v->c_str(), nullptr, 10);
        } else if (auto v = Value(arg, "--root")) {
            options.root = *v;
        } else if (auto v = Value(arg, "--results")) {
            options.results = *v;
        } else if (arg.rfind("--benchmark_", 0) == 0) {
            options.passthrough.push_back(arg);
        } else {
            std::cerr << "varnftp_bench: unknown argument " << arg << "\n";
            return false;
        }
    }
    for (long size : options.sizes)
        if (size < 10) {
            std::cerr << "varnftp_bench: sizes must be 10 or more\n";
            return false;
        }
    return true;
}

// One benchmark's figures, as the worker hands them back.
struct Result {
    std::string name;
    double seconds = 0; // per iteration, wall clock
    long iterations = 0;
    double fsyncs = 0;
    double reads = 0;
    std::string error;
};

// Collects the runs while printing them as the console reporter does.
class Collector : public benchmark::ConsoleReporter {
public:
    explicit Collector(OutputOptions options) : ConsoleReporter(options) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // One run, or the median of the repetitions (an error has no aggregates).
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median &&
                !(run.run_type == Run::RT_Iteration && (runs.size() == 1 || run.error_occurred)))
                continue;
            Result result;
            result.name = run.run_name.function_name;
            result.iterations = static_cast<long>(run.iterations);
            if (run.iterations > 0)
                result.seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            if (auto it = run.counters.find("fsyncs"); it != run.counters.end())
                result.fsyncs = it->second.value;
            if (auto it = run.counters.find("reads"); it != run.counters.end())
                result.reads = it->second.value;
            if (run.error_occurred)
                result.error = run.error_message;
            results.push_back(result);
        }
    }
    std::vector<Result> results;
};

int RunWorker(const Options &options, const char *program) {
    Context context;
    context.size = options.size;
    context.root = options.root;
    context.min_time = options.min_time;
    context.backend_limit = options.backend_limit;
    context.repetitions = options.repetitions;
    context.filter = options.filter;

    std::vector<std::string> args{program};
    if (!options.filter.empty())
        args.push_back("--benchmark_filter=" + options.filter);
    args.insert(args.end(), options.passthrough.begin(), options.passthrough.end());
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    benchmark::Initialize(&argc, argv.data());
    if (benchmark::ReportUnrecognizedArguments(argc, argv.data()))
        return 2;

    varnbench::RegisterChrootBenchmarks(context);
    varnbench::RegisterAccountBenchmarks(context);
    varnbench::RegisterSettingsBenchmarks(context);

    Collector collector(::isatty(STDERR_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                : benchmark::ConsoleReporter::OO_Tabular);
    collector.SetOutputStream(&std::cerr);
    collector.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    std::ofstream out(options.results);
    for (const Result &r : collector.results)
        out << r.name << '\t' << r.seconds << '\t' << r.iterations << '\t' << r.fsyncs << '\t'
            << r.reads << '\t' << r.error << '\n';
    return out.good() ? 0 : 1;
}

bool MakeDirs(const std::string &root, std::initializer_list<const char *> dirs) {
    for (const char *dir : dirs) {
        std::string path = root;
        std::stringstream parts(dir);
        std::string part;
        while (std::getline(parts, part, '/')) {
            if (part.empty())
                continue;
            path += "/" + part;
            if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

void RemoveTree(const std::string &root) {
    ::nftw(
        root.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// The worker's environment: ours, with the root and nss_wrapper's files and library set.
std::vector<std::string> WorkerEnvironment(const std::string &root) {
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["VARN_SYSROOT"] = root;
    env["NSS_WRAPPER_PASSWD"] = root + "/nss/passwd";
    env["NSS_WRAPPER_GROUP"] = root + "/nss/group";
    std::string preload = env["LD_PRELOAD"];
    if (preload.find(VARN_BENCH_NSS_WRAPPER) == std::string::npos)
        preload = preload.empty() ? VARN_BENCH_NSS_WRAPPER : preload + " " VARN_BENCH_NSS_WRAPPER;
    env["LD_PRELOAD"] = preload;
    std::vector<std::string> out;
    for (const auto &[key, value] : env)
        out.push_back(key + "=" + value);
    return out;
}

std::vector<Result> ReadResults(const std::string &path) {
    std::vector<Result> results;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        Result r;
        std::string seconds, iterations, fsyncs, reads;
        std::getline(fields, r.name, '\t');
        std::getline(fields, seconds, '\t');
        std::getline(fields, iterations, '\t');
        std::getline(fields, fsyncs, '\t');
        std::getline(fields, reads, '\t');
        std::getline(fields, r.error);
        r.seconds = std::strtod(seconds.c_str(), nullptr);
        r.iterations = std::strtol(iterations.c_str(), nullptr, 10);
        r.fsyncs = std::strtod(fsyncs.c_str(), nullptr);
        r.reads = std::strtod(reads.c_str(), nullptr);
        results.push_back(r);
    }
    return results;
}

// Runs one size in a worker; false when it could not run.
bool RunSize(const Options &options, long size, std::vector<Result> &results) {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnftp-bench-" +
                          std::to_string(size) + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("varnftp_bench: mkdtemp");
        return false;
    }
    const std::string root = pattern;
    if (!MakeDirs(root, {"etc/varn", "usr/varn/etc", "run", "nss", "home"}) ||
        !varnbench::WriteAccountFiles(root + "/nss", size, size)) {
        std::perror("varnftp_bench: preparing the root");
        RemoveTree(root);
        return false;
    }

    std::vector<std::string> args{"/proc/self/exe",
                                  "--worker",
                                  "--size=" + std::to_string(size),
                                  "--root=" + root,
                                  "--results=" + root + "/results.tsv",
                                  "--min-time=" + std::to_string(options.min_time),
                                  "--backend-limit=" + std::to_string(options.backend_limit),
                                  "--repetitions=" + std::to_string(options.repetitions)};
    if (!options.filter.empty())
        args.push_back("--filter=" + options.filter);
    args.insert(args.end(), options.passthrough.begin(), options.passthrough.end());
    std::vector<std::string> env = WorkerEnvironment(root);
    std::vector<char *> argv, envp;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (std::string &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::cerr << "== N = " << size << " (root " << root << ")\n";
    pid_t pid;
    int status = 0;
    bool ran =
        ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) == 0 &&
        ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ran)
        results = ReadResults(root + "/results.tsv");
    else
        std::cerr << "varnftp_bench: the worker for N = " << size << " failed\n";
    if (options.keep_roots)
        std::cerr << "kept " << root << "\n";
    else
        RemoveTree(root);
    return ran;
}

std::string FormatTime(double seconds) {
    char text[32];
    if (seconds >= 1)
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    else if (seconds >= 1e-3)
        std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
    return text;
}

std::string FormatRatio(double value, const char *suffix) {
    if (!std::isfinite(value) || value <= 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%s", value, suffix);
    return text;
}

// Splits "op:VARNFTPChrootRuleEnum/1000" into its kind, operation and size.
bool SplitName(const std::string &name, std::string &kind, std::string &op, long &size) {
    size_t colon = name.find(':');
    size_t slash = name.rfind('/');
    if (colon == std::string::npos || slash == std::string::npos || slash < colon)
        return false;
    kind = name.substr(0, colon);
    op = name.substr(colon + 1, slash - colon - 1);
    size = std::strtol(name.c_str() + slash + 1, nullptr, 10);
    return true;
}

void PrintTable(const std::vector<Result> &all) {
    struct Pair {
        const Result *op = nullptr;
        const Result *floor = nullptr;
    };
    std::vector<std::string> order; // operations in the order they ran
    std::map<std::string, std::map<long, Pair>> table;
    for (const Result &r : all) {
        std::string kind, op;
        long size;
        if (!SplitName(r.name, kind, op, size))
            continue;
        if (!table.count(op))
            order.push_back(op);
        Pair &pair = table[op][size];
        (kind == "op" ? pair.op : pair.floor) = &r;
    }

    std::printf("%-32s %7s %11s %11s %6s %7s %7s %6s %5s\n", "operation", "N", "time", "floor",
                "ratio", "growth", "floor", "fsyncs", "reads");
    std::printf("%-32s %7s %11s %11s %6s %7s %7s %6s %5s\n", "", "", "", "", "", "", "growth", "",
                "");
    for (const std::string &op : order) {
        for (const auto &[size, pair] : table[op]) {
            const Result *o = pair.op;
            const Result *f = pair.floor;
            if (!o || !o->error.empty() || !f || !f->error.empty()) {
                std::string why = o && !o->error.empty()   ? o->error
                                  : f && !f->error.empty() ? f->error
                                                           : "no figures";
                std::printf("%-32s %7ld  %s\n", op.c_str(), size, why.c_str());
                continue;
            }
            double growth = 0, floor_growth = 0;
            if (auto it = table[op].find(size / 10);
                it != table[op].end() && it->second.op && it->second.floor &&
                it->second.op->error.empty() && it->second.floor->error.empty()) {
                growth = o->seconds / it->second.op->seconds;
                floor_growth = f->seconds / it->second.floor->seconds;
            }
            std::printf("%-32s %7ld %11s %11s %6s %7s %7s %6.0f %5.0f\n", op.c_str(), size,
                        FormatTime(o->seconds).c_str(), FormatTime(f->seconds).c_str(),
                        FormatRatio(o->seconds / f->seconds, "").c_str(),
                        FormatRatio(growth, "x").c_str(), FormatRatio(floor_growth, "x").c_str(),
                        o->fsyncs, o->reads);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;
    if (options.worker)
        return RunWorker(options, argv[0]);

    std::vector<Result> all;
    bool ok = true;
    for (long size : options.sizes) {
        std::vector<Result> results;
        ok = RunSize(options, size, results) && ok;
        all.insert(all.end(), results.begin(), results.end());
    }
    PrintTable(all);
    return ok ? 0 : 1;
}
