// varnftp_bench: how close each operation comes to the physical cost of its files, as a
// long-lived caller and as the first call of a fresh process sees it, on a disk and on tmpfs,
// how its cost grows with N, and how much heap it takes at its peak.
//
//   varnftp_bench [--quick] [--sizes=1000,10000,100000] [--storage=disk,tmpfs]
//                 [--disk-dir=DIR] [--tmpfs-dir=DIR] [--filter=REGEX] [--min-time=SECONDS]
//                 [--repetitions=COUNT] [--fresh-samples=COUNT] [--backend-limit=SECONDS]
//                 [--no-fresh] [--no-heap] [--keep-roots] [--benchmark_...]
//   varnftp_bench --augtool [--sizes=...] [--disk-dir=DIR]
//
// For each storage and size the driver makes a fresh root (below $TMPDIR or /tmp for the
// disk, below /dev/shm for tmpfs) with N generated accounts and runs itself there:
// - once as a worker, with nss_wrapper preloaded (it reads its account files once per
//   process), which runs every operation and its two floors with Google Benchmark and hands
//   its figures back in a file;
// - then once per sample, operation and kind as a fresh process (`--once`) that prepares the
//   files, times exactly one call, and exits: the median of the samples is the first call's
//   time;
// - at the largest size, once per operation with the heap meter preloaded, for the heap's
//   peak during one call against what the call's result holds afterwards.
// The table goes to stdout as Markdown, Google Benchmark's own lines to stderr. --quick runs
// N = 10,000 and 100,000 only, with fewer samples. --augtool compares the `varnftp` command
// with augtool on the settings file instead (augtool_compare.cpp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <iostream>
#include <linux/magic.h>
#include <map>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench.h"
#include "options.h"
#include "report.h"
#include "support/run_program.h"

namespace {

using varnbench::Case;
using varnbench::Context;
using varnbench::FormatRatio;
using varnbench::FormatTime;
using varnbench::Kind;
using varnbench::Median;
using varnbench::Storage;

// One struct serves the driver, the worker and the fresh process, since all three are the same
// program with different flags. RunSize and RunFresh turn the driver's fields back into flags for
// the children; a field they do not pass on has its default there, so a new setting that a child
// needs must be added to their argument lists too.
struct Options {
    std::vector<long> sizes{1000, 10000, 100000};
    std::vector<Storage> storages{Storage::kDisk, Storage::kTmpfs};
    std::string disk_dir;
    std::string tmpfs_dir = "/dev/shm";
    double min_time = 0.1;
    double backend_limit = 60;
    int repetitions = 5;
    int fresh_samples = 5;
    bool fresh = true;
    bool heap = true;
    std::string filter;
    bool keep_roots = false;
    bool augtool = false;
    std::vector<std::string> passthrough; // --benchmark_* flags, for the workers
    // Worker and fresh process only.
    bool worker = false;
    bool once = false;
    bool with_heap = false;
    long size = 0;
    Storage storage = Storage::kDisk;
    std::string root;
    std::string results;
    std::string case_name;
    Kind kind = Kind::kOp;
};

std::optional<Storage> StorageOf(const std::string &name) {
    if (name == "disk")
        return Storage::kDisk;
    if (name == "tmpfs")
        return Storage::kTmpfs;
    return std::nullopt;
}

// Compares with the names KindName gives, so the flag text, the prefix of a benchmark's name and
// the parsed value cannot drift apart. It reads both `--kind` and the part before the colon in the
// worker's results; a name that matches no kind gives nullopt.
std::optional<Kind> KindOf(const std::string &name) {
    for (Kind kind : varnbench::kKinds)
        if (name == varnbench::KindName(kind))
            return kind;
    return std::nullopt;
}

// Flags apply from left to right and a later one overwrites an earlier one. False means that a
// message has already gone to stderr, and main then exits with 2.
bool ParseOptions(int argc, char **argv, Options &options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (auto v = varnbench::OptionValue(arg, "--sizes")) {
            options.sizes = varnbench::SizeList(*v);
        } else if (auto v = varnbench::OptionValue(arg, "--storage")) {
            // The defaults hold both storages, so they are cleared before the named ones are
            // added. The order given is kept, and it matters: the first storage is the one whose
            // heap peaks RunSize measures and PrintTables shows.
            options.storages.clear();
            for (const std::string &item : varnbench::CommaList(*v)) {
                auto storage = StorageOf(item);
                if (!storage) {
                    std::cerr << "varnftp_bench: storage is disk or tmpfs, not " << item << "\n";
                    return false;
                }
                options.storages.push_back(*storage);
            }
        } else if (arg == "--quick") {
            // Sets five fields at once, so its position counts: `--quick --sizes=1000` runs N =
            // 1000 with 3 repetitions, while `--sizes=1000 --quick` runs 10,000 and 100,000.
            options.sizes = {10000, 100000};
            options.min_time = 0.05;
            options.repetitions = 3;
            options.fresh_samples = 3;
            options.backend_limit = 5;
        } else if (auto v = varnbench::OptionValue(arg, "--disk-dir")) {
            options.disk_dir = *v;
        } else if (auto v = varnbench::OptionValue(arg, "--tmpfs-dir")) {
            options.tmpfs_dir = *v;
        } else if (auto v = varnbench::OptionValue(arg, "--min-time")) {
            options.min_time = std::strtod(v->c_str(), nullptr);
        } else if (auto v = varnbench::OptionValue(arg, "--backend-limit")) {
            options.backend_limit = std::strtod(v->c_str(), nullptr);
        } else if (auto v = varnbench::OptionValue(arg, "--repetitions")) {
            options.repetitions = static_cast<int>(std::strtol(v->c_str(), nullptr, 10));
        } else if (auto v = varnbench::OptionValue(arg, "--fresh-samples")) {
            options.fresh_samples = static_cast<int>(std::strtol(v->c_str(), nullptr, 10));
        } else if (arg == "--no-fresh") {
            options.fresh = false;
        } else if (arg == "--no-heap") {
            options.heap = false;
        } else if (auto v = varnbench::OptionValue(arg, "--filter")) {
            options.filter = *v;
        } else if (arg == "--augtool") {
            options.augtool = true;
        } else if (arg == "--keep-roots") {
            options.keep_roots = true;
        } else if (arg == "--worker") {
            options.worker = true;
        } else if (arg == "--once") {
            options.once = true;
        } else if (arg == "--heap") {
            options.with_heap = true;
        } else if (auto v = varnbench::OptionValue(arg, "--size")) {
            options.size = std::strtol(v->c_str(), nullptr, 10);
        } else if (auto v = varnbench::OptionValue(arg, "--storage-kind")) {
            // An unknown name falls back to the disk without a message, unlike `--storage` above;
            // this flag is written by the driver for its children.
            options.storage = StorageOf(*v).value_or(Storage::kDisk);
        } else if (auto v = varnbench::OptionValue(arg, "--root")) {
            options.root = *v;
        } else if (auto v = varnbench::OptionValue(arg, "--results")) {
            options.results = *v;
        } else if (auto v = varnbench::OptionValue(arg, "--case")) {
            options.case_name = *v;
        } else if (auto v = varnbench::OptionValue(arg, "--kind")) {
            auto kind = KindOf(*v);
            if (!kind) {
                std::cerr << "varnftp_bench: kind is op, physical or contract\n";
                return false;
            }
            options.kind = *kind;
        } else if (arg.rfind("--benchmark_", 0) == 0) {
            options.passthrough.push_back(arg);
        } else {
            std::cerr << "varnftp_bench: unknown argument " << arg << "\n";
            return false;
        }
    }
    // Below 10 the integer N / 10 is 0, and there would be no tenth for a case to work on, such as
    // the names that the list subtraction drops. The children get `--size` and not `--sizes`, so
    // there this loop sees only the defaults.
    for (long size : options.sizes)
        if (size < 10) {
            std::cerr << "varnftp_bench: sizes must be 10 or more\n";
            return false;
        }
    return true;
}

Context ContextOf(const Options &options) {
    Context context;
    context.size = options.size;
    context.root = options.root;
    context.storage = options.storage;
    context.min_time = options.min_time;
    context.backend_limit = options.backend_limit;
    context.repetitions = options.repetitions;
    context.filter = options.filter;
    return context;
}

// Whether a case runs on this storage: the lookups through nss_wrapper's scans write nothing
// that a disk could slow down, and take long; they run on the disk only.
bool RunsOn(const Case &c, Storage storage) {
    return !(c.slow_backend && storage == Storage::kTmpfs);
}

// ---------------------------------------------------------------------------------------
// The worker: every case with Google Benchmark.

// One benchmark's figures, as the worker hands them back.
struct Measured {
    // The kind's name, a colon and the operation's name; ReadWorkerResults splits it at the colon
    // to bring the three kinds of an operation together in one Row.
    std::string name; // "op:VARNFTPConfGet"
    double seconds = 0;
    double fsyncs = 0;
    double reads = 0;
    std::string error;
};

// Collects the runs while printing them as the console reporter does.
class Collector : public benchmark::ConsoleReporter {
public:
    explicit Collector(OutputOptions options) : ConsoleReporter(options) {}
    // The base class prints first, then the figures worth keeping are picked out. With repetitions
    // the library hands over aggregates such as mean, median and standard deviation, of which the
    // median alone is kept; a case run once arrives as a single iteration run and is kept as it
    // is.
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // One run, or the median of the repetitions (an error has no aggregates).
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Runs that ended in an error are let through even when there are several, so the
            // reason reaches the table. The same name may then be stored more than once, and
            // ReadWorkerResults keeps the first error text it meets.
            if (!median &&
                !(run.run_type == Run::RT_Iteration && (runs.size() == 1 || run.error_occurred)))
                continue;
            Measured m;
            m.name = run.run_name.function_name;
            // The accumulated time is in seconds for all iterations together, so the quotient is
            // seconds per call, whatever unit the console shows. A run that was skipped has no
            // iterations and stays at 0, which Ratio takes as not measured.
            if (run.iterations > 0)
                m.seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            if (auto it = run.counters.find("fsyncs"); it != run.counters.end())
                m.fsyncs = it->second.value;
            if (auto it = run.counters.find("reads"); it != run.counters.end())
                m.reads = it->second.value;
            if (run.error_occurred)
                m.error = run.error_message;
            results.push_back(m);
        }
    }
    std::vector<Measured> results;
};

// Above this many seconds a call is measured once: its own length evens out the noise.
constexpr double kSingleRunSeconds = 0.5;

// Registers three benchmarks for a case, one per kind, and runs none of them;
// RunSpecifiedBenchmarks calls the lambdas later. Each lambda shares ownership of the case and
// copies `skipped`, but holds `context` by reference, so the caller's context must outlive the
// run.
void RegisterCase(const Context &context, const std::shared_ptr<Case> &c) {
    int runs = context.repetitions;
    std::string skipped;
    // For a slow case the estimate decides how much is run. With a limit of 60 s, an estimate of
    // 90 s skips the case with a reason, 0.8 s measures it once, and 0.2 s leaves the usual
    // repetitions. The decision covers all three kinds, the floors included.
    if (c->slow_backend && c->backend_seconds) {
        double estimate = c->backend_seconds();
        if (estimate > context.backend_limit) {
            char why[160];
            std::snprintf(why, sizeof why,
                          "skipped: the backend's own lookups alone take about %.0f s (limit %.0f "
                          "s)",
                          estimate, context.backend_limit);
            skipped = why;
        } else if (estimate > kSingleRunSeconds) {
            runs = 1;
        }
    }
    for (Kind kind : varnbench::kKinds) {
        const std::string name = std::string(varnbench::KindName(kind)) + ":" + c->name;
        auto *registered = benchmark::RegisterBenchmark(name.c_str(), [c, kind, skipped, &context](
                                                                          benchmark::State &state) {
            // A skipped case is still registered, so that its reason travels through the Collector
            // into the table instead of the operation vanishing. After SkipWithError the loop over
            // the state makes no passes, so nothing is prepared or called.
            if (!skipped.empty()) {
                state.SkipWithError(skipped.c_str());
                for (auto _ : state) {
                }
                return;
            }
            // A local, so it lasts through the preparation, the calls and the check at the end,
            // and goes when the lambda returns. RunOnce builds it at the same point, before
            // prepare.
            varnbench::AccountIndex index(c->indexed, context, c->distinct);
            // The library calls this lambda anew for each repetition and while it searches for an
            // iteration count, so prepare runs many times in one process and must leave the same
            // starting state each time. It stands before the loop and is not timed.
            if (std::string error = c->prepare(); !error.empty()) {
                state.SkipWithError(error.c_str());
                for (auto _ : state) {
                }
                return;
            }
            varnbench::WatchReadsOf(c->watched);
            const varnbench::Call &call = c->Of(kind);
            // The counts are read just before and just after the loop, which keeps the preparation
            // out of them; kAvgIterations then divides the difference by the iterations. With 200
            // fsyncs over 100 calls the table shows 2.
            const varnbench::SyscallCounts start = varnbench::CurrentCounts();
            for (auto _ : state) {
                // A case whose call uses up its input, as the list subtraction does, gets it
                // renewed before each call with the clock stopped. The clock is started again
                // before the error is looked at, so that pause and resume stay paired on both ways
                // out.
                if (c->restore) {
                    state.PauseTiming();
                    std::string error = c->restore();
                    state.ResumeTiming();
                    if (!error.empty()) {
                        // SkipWithError does not leave a range-based loop by itself; without the
                        // break the call would run on input that was not renewed.
                        state.SkipWithError(error.c_str());
                        break;
                    }
                }
                varnbench::Result result;
                if (!call(result)) {
                    state.SkipWithError("the call failed or answered wrong");
                    break;
                }
                // Letting go of a returned list is kept out of the call's time. The clock is
                // paused only when there is a list, since pausing and resuming cost time of their
                // own, which would show in short calls.
                if (result.list) {
                    state.PauseTiming();
                    result.list.reset();
                    state.ResumeTiming();
                }
            }
            const varnbench::SyscallCounts end = varnbench::CurrentCounts();
            state.counters["fsyncs"] = benchmark::Counter(
                static_cast<double>(end.fsyncs - start.fsyncs), benchmark::Counter::kAvgIterations);
            state.counters["reads"] = benchmark::Counter(
                static_cast<double>(end.reads - start.reads), benchmark::Counter::kAvgIterations);
            // The check runs once, after the loop, and for the operation only, because the floors
            // are not the library's work. An error here turns the whole benchmark into a failed
            // one, and its figures are then not shown.
            if (kind == Kind::kOp && c->verify)
                if (std::string error = c->verify(); !error.empty())
                    state.SkipWithError(error.c_str());
        });
        // Wall time rather than processor time, so that waiting for the disk counts. The library
        // may add suffixes to the printed name for this and for the settings below;
        // ReadWorkerResults cuts a name at the first slash for that reason.
        registered->UseRealTime()->Unit(benchmark::kMicrosecond);
        if (!skipped.empty())
            registered->Iterations(1);
        else
            registered->MinTime(context.min_time);
        if (skipped.empty() && runs > 1)
            registered->Repetitions(runs)->ReportAggregatesOnly(true);
    }
}

// Runs the selected cases and writes one line of tab-separated fields per result. It returns 2 for
// a flag Google Benchmark does not know and 1 when the results could not be written; an operation
// that fails does not change the exit code, as its error is part of the results.
int RunWorker(const Options &options, const char *program) {
    // Static because the registered lambdas refer to it and are held by the library's global
    // registry, not by this function.
    static const Context context = ContextOf(options);
    std::vector<std::string> args{program};
    args.insert(args.end(), options.passthrough.begin(), options.passthrough.end());
    std::vector<char *> argv;
    // The pointers lead into the strings of `args`, which must not grow or move from here on.
    // Initialize takes out the flags it knows and lowers argc, so what is left after the program's
    // name is unrecognized.
    for (std::string &arg : args)
        argv.push_back(arg.data());
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    benchmark::Initialize(&argc, argv.data());
    if (benchmark::ReportUnrecognizedArguments(argc, argv.data()))
        return 2;

    for (Case &c : varnbench::MakeCases(context))
        if (context.Selected(c.name) && RunsOn(c, context.storage))
            RegisterCase(context, std::make_shared<Case>(std::move(c)));

    Collector collector(::isatty(STDERR_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                : benchmark::ConsoleReporter::OO_Tabular);
    // Both streams go to stderr because the worker inherits the driver's stdout, where the
    // Markdown table is written.
    collector.SetOutputStream(&std::cerr);
    collector.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    // The error comes last on the line since it is free text: the reader takes everything after
    // the fourth tab, so a tab inside the message does no harm.
    std::ofstream out(options.results);
    for (const Measured &m : collector.results)
        out << m.name << '\t' << m.seconds << '\t' << m.fsyncs << '\t' << m.reads << '\t' << m.error
            << '\n';
    return out.good() ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// A fresh process: one call, timed, with the heap's peak when the meter is preloaded.

int RunOnce(const Options &options) {
    const Context context = ContextOf(options);
    std::vector<Case> cases = varnbench::MakeCases(context);
    auto it = std::find_if(cases.begin(), cases.end(),
                           [&](const Case &c) { return c.name == options.case_name; });
    if (it == cases.end()) {
        std::cerr << "varnftp_bench: no case " << options.case_name << "\n";
        return 2;
    }
    const Case &c = *it;
    varnbench::AccountIndex index(c.indexed, context, c.distinct);
    std::string error = c.prepare();
    if (error.empty() && c.restore)
        error = c.restore();
    if (!error.empty()) {
        std::cerr << "varnftp_bench: " << c.name << ": " << error << "\n";
        return 1;
    }
    varnbench::WarmBackend(); // its loading of the accounts is the backend's, not the call's

    varnbench::Result result;
    // The base is taken after all preparation, and the peak is reset to the bytes in use at that
    // moment, so that earlier peaks do not count. With 500 KiB in use before, 900 KiB at the peak
    // and 600 KiB after the call, the peak is 400 KiB and the kept part 100 KiB.
    const long heap_before = varnbench::HeapInUse();
    varnbench::HeapResetPeak();
    auto start = std::chrono::steady_clock::now();
    bool ok = c.Of(options.kind)(result);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const long peak = varnbench::HeapPeak() - heap_before;
    // Must be read while the result still holds its list and before the output stream allocates
    // its buffer; otherwise `kept` would not be what the call's result holds.
    const long kept = varnbench::HeapInUse() - heap_before;
    result.list.reset();

    std::ofstream out(options.results);
    // Without `--heap` the figures are written as -1, which later prints as a dash or leaves the
    // operation out of the heap table, so that a missing meter is not taken for a call that needs
    // no heap.
    out << elapsed.count() << '\t' << (options.with_heap ? peak : -1) << '\t'
        << (options.with_heap ? kept : -1) << '\t' << (ok ? 1 : 0) << '\n';
    return out.good() && ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// The driver.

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

// FTW_DEPTH visits the contents before their directory, which remove could not delete while it is
// full, and FTW_PHYS removes symbolic links themselves instead of following them out of the root.
// The walk stops at the first entry that cannot be removed, and the caller is not told.
void RemoveTree(const std::string &root) {
    ::nftw(
        root.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// The environment of a worker or fresh process: ours, with the root and nss_wrapper's files
// and library set, and the heap meter first when asked.
varntest::ProgramEnvironment ChildEnvironment(const std::string &root, bool heap) {
    const char *ours = std::getenv("LD_PRELOAD");
    std::string preload = ours ? ours : "";
    // The wrapper is added only when the inherited list does not name it, and a list that was
    // already set is kept. With "a.so" inherited and the meter asked for, the child gets the
    // meter, a.so and the wrapper, in that order.
    if (preload.find(VARN_BENCH_NSS_WRAPPER) == std::string::npos)
        preload = preload.empty() ? VARN_BENCH_NSS_WRAPPER : preload + " " VARN_BENCH_NSS_WRAPPER;
    if (heap)
        preload = std::string(VARN_BENCH_HEAP_METER) + " " + preload;
    return {{},
            {"VARN_SYSROOT=" + root, "NSS_WRAPPER_PASSWD=" + root + "/nss/passwd",
             "NSS_WRAPPER_GROUP=" + root + "/nss/group", "LD_PRELOAD=" + preload}};
}

// Runs this program with `args` in the root's environment; true when it exits 0.
bool RunSelf(std::vector<std::string> args, const std::string &root, bool heap,
             bool quiet = false) {
    // This becomes argv[0], which ParseOptions skips. The link is resolved in the new process
    // before it changes its program, so it still leads to this binary, wherever it was started
    // from.
    args.insert(args.begin(), "/proc/self/exe");
    const varntest::ProgramEnvironment environment = ChildEnvironment(root, heap);
    const varntest::ExecVectors vectors(args, environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int status = 0;
    // The terms depend on their order: the process id is set only when the spawn succeeded, and
    // the status only when waitpid returned that process. A child ended by a signal counts as
    // failed, as does any exit code but 0.
    bool ran = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, vectors.argv(),
                             vectors.envp()) == 0 &&
               ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return ran;
}

// Everything measured of one operation at one size on one storage.
struct Row {
    // The arrays are indexed with Index: 0 the operation, 1 the physical floor, 2 the contract
    // floor. A time of 0 means no figure, while the heap figures use -1, because a call may well
    // keep 0 bytes.
    double seconds[3] = {0, 0, 0}; // in a long-lived worker, by kind
    double fresh[3] = {0, 0, 0};   // first call of a fresh process, by kind (0: not measured)
    double fsyncs = 0, reads = 0;
    long heap_peak = -1, heap_kept = -1;
    std::string error;
    bool measured = false;
};

struct Table {
    // Kept apart because the maps sort by name, and the tables should list the operations in the
    // order of MakeCases. In `rows` and `storage_note` index 0 is the disk and 1 is tmpfs.
    std::vector<std::string> order;                     // operations in the order they ran
    std::map<std::string, std::map<long, Row>> rows[2]; // by storage, operation, N
    std::map<std::string, Case> cases;                  // flags of each operation
    std::string storage_note[2];
};

int Index(Kind kind) {
    return kind == Kind::kOp ? 0 : kind == Kind::kPhysical ? 1 : 2;
}

std::string TempRoot(const std::string &dir, long size, Storage storage) {
    std::string pattern = dir + "/varnftp-bench-" + varnbench::StorageName(storage) + "-" +
                          std::to_string(size) + "-XXXXXX";
    // mkdtemp writes the unique ending over the six X's in place, so the string itself holds the
    // new path afterwards. An empty string means that no directory was made, and RunSize then has
    // nothing to remove.
    if (!::mkdtemp(pattern.data()))
        return {};
    return pattern;
}

void ReadWorkerResults(const std::string &path, std::map<std::string, Row> &rows) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::string name, seconds, fsyncs, reads, error;
        std::getline(fields, name, '\t');
        std::getline(fields, seconds, '\t');
        std::getline(fields, fsyncs, '\t');
        std::getline(fields, reads, '\t');
        std::getline(fields, error);
        size_t colon = name.find(':');
        size_t slash = name.find('/'); // Google Benchmark's own suffixes follow
        if (colon == std::string::npos)
            continue;
        auto kind = KindOf(name.substr(0, colon));
        if (!kind)
            continue;
        // Cuts out the operation between the colon and the first slash. In
        // "op:VARNFTPConfGet/real_time" the colon is at 2 and the slash at 17, so 17 - 2 - 1 = 14
        // characters are taken; without a slash the rest of the name is. The lines of the three
        // kinds thus fill one Row.
        Row &row =
            rows[name.substr(colon + 1, slash == std::string::npos ? slash : slash - colon - 1)];
        row.measured = true;
        row.seconds[Index(*kind)] = std::strtod(seconds.c_str(), nullptr);
        if (*kind == Kind::kOp) {
            row.fsyncs = std::strtod(fsyncs.c_str(), nullptr);
            row.reads = std::strtod(reads.c_str(), nullptr);
        }
        // The first error stands for the whole row: if one of the kinds failed, the table shows
        // that text instead of figures, and no fresh process is started for the operation.
        if (!error.empty() && row.error.empty())
            row.error = error;
    }
}

// One fresh process: the call's seconds and the heap figures, or nothing.
struct Once {
    double seconds = 0;
    long peak = -1, kept = -1;
};

std::optional<Once> RunFresh(const Options &options, const std::string &root, long size,
                             Storage storage, const std::string &name, Kind kind, bool heap) {
    const std::string results = root + "/once.tsv";
    std::vector<std::string> args{"--once",
                                  "--case=" + name,
                                  "--kind=" + std::string(varnbench::KindName(kind)),
                                  "--size=" + std::to_string(size),
                                  "--storage-kind=" + std::string(varnbench::StorageName(storage)),
                                  "--root=" + root,
                                  "--results=" + results};
    if (heap)
        args.push_back("--heap");
    // All samples of a root write to the same file, so it is read only after a run that exited
    // with 0; otherwise the figures of an earlier sample could be taken for this one's.
    if (!RunSelf(args, root, heap))
        return std::nullopt;
    std::ifstream in(results);
    Once once;
    int ok = 0;
    if (!(in >> once.seconds >> once.peak >> once.kept >> ok) || !ok)
        return std::nullopt;
    (void)options;
    return once;
}

// Fresh processes take this long at most per call to be sampled.
constexpr double kFreshLimitSeconds = 1.0;

// Takes one storage and size from the new root to its removal and adds the rows to the table.
// False means that the root could not be prepared or the worker failed; a fresh process that fails
// only costs its sample.
bool RunSize(const Options &options, Storage storage, long size, Table &table) {
    const std::string &dir = storage == Storage::kTmpfs ? options.tmpfs_dir : options.disk_dir;
    const std::string root = TempRoot(dir, size, storage);
    if (root.empty() || !MakeDirs(root, {"etc/varn", "usr/varn/etc", "run", "nss", "home"}) ||
        !varnbench::WriteAccountFiles(root + "/nss", size, size)) {
        std::perror("varnftp_bench: preparing the root");
        if (!root.empty())
            RemoveTree(root);
        return false;
    }
    const int s = storage == Storage::kTmpfs ? 1 : 0;
    std::cerr << "== " << varnbench::StorageName(storage) << ", N = " << size << " (root " << root
              << ")\n";

    std::vector<std::string> args{"--worker",
                                  "--size=" + std::to_string(size),
                                  "--storage-kind=" + std::string(varnbench::StorageName(storage)),
                                  "--root=" + root,
                                  "--results=" + root + "/results.tsv",
                                  "--min-time=" + std::to_string(options.min_time),
                                  "--backend-limit=" + std::to_string(options.backend_limit),
                                  "--repetitions=" + std::to_string(options.repetitions)};
    if (!options.filter.empty())
        args.push_back("--filter=" + options.filter);
    args.insert(args.end(), options.passthrough.begin(), options.passthrough.end());
    bool ok = RunSelf(args, root, false);
    std::map<std::string, Row> rows;
    if (ok)
        ReadWorkerResults(root + "/results.tsv", rows);
    else
        std::cerr << "varnftp_bench: the worker failed\n";

    Context context;
    context.size = size;
    context.root = root;
    context.storage = storage;
    context.filter = options.filter;
    const bool largest = size == *std::max_element(options.sizes.begin(), options.sizes.end());
    // The cases are made here for their names and flags; the calls happen in the child processes.
    // The same two tests as in RunWorker pick them, so the driver expects the operations the
    // worker ran.
    for (Case &c : varnbench::MakeCases(context)) {
        if (!context.Selected(c.name) || !RunsOn(c, storage))
            continue;
        if (std::find(table.order.begin(), table.order.end(), c.name) == table.order.end())
            table.order.push_back(c.name);
        // Adds an empty row when the worker reported nothing for this case, for instance because
        // it failed as a whole; PrintTables then prints "no figures" for it.
        Row &row = rows[c.name];
        if (options.fresh && row.measured && row.error.empty()) {
            std::cerr << "   fresh processes: " << c.name << "\n";
            for (Kind kind : varnbench::kKinds) {
                // The worker's time decides, kind by kind. An operation of 3 s with a floor of 0.2
                // s gets fresh samples for the floor only; its own fresh time stays 0, and so
                // there is no fresh ratio to judge.
                if (row.seconds[Index(kind)] > kFreshLimitSeconds)
                    continue;
                std::vector<double> samples;
                for (int i = 0; i < options.fresh_samples; ++i)
                    if (auto once = RunFresh(options, root, size, storage, c.name, kind, false))
                        samples.push_back(once->seconds);
                row.fresh[Index(kind)] = Median(samples);
            }
        }
        if (options.heap && largest && storage == options.storages.front() && row.measured &&
            row.error.empty())
            if (auto once = RunFresh(options, root, size, storage, c.name, Kind::kOp, true)) {
                row.heap_peak = once->peak;
                row.heap_kept = once->kept;
            }
        // Last in the loop, because it may move the case away, name included. For a later size or
        // storage the operation is already there, and the entry from the first one stays.
        table.cases.emplace(c.name, std::move(c));
    }
    for (auto &[name, row] : rows)
        table.rows[s][name][size] = row;

    // Asked of the root itself, so it must come before the tree is removed. If the call fails, the
    // note stays empty.
    struct statfs fs;
    if (::statfs(root.c_str(), &fs) == 0)
        table.storage_note[s] = dir + (fs.f_type == TMPFS_MAGIC        ? " (tmpfs)"
                                       : fs.f_type == EXT4_SUPER_MAGIC ? " (ext4)"
                                                                       : " (other file system)");
    if (options.keep_roots)
        std::cerr << "kept " << root << "\n";
    else
        RemoveTree(root);
    return ok;
}

// Changes units at 1 MiB: 1536 bytes print as "1.5 KiB" and 1,048,576 as "1.00 MiB". A negative
// count stands for not measured and prints as a dash.
std::string FormatBytes(long bytes) {
    if (bytes < 0)
        return "-";
    char text[32];
    if (bytes >= 1 << 20)
        std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / (1 << 20));
    else
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    return text;
}

// Gives 0 when either figure is missing, which also keeps it from dividing by zero. As 0 lies
// below every target, an unmeasured figure is never listed as a miss.
double Ratio(double a, double b) {
    return a > 0 && b > 0 ? a / b : 0;
}

// The targets: readers and writers within 2x their physical floor (fresh calls included for
// readers), growth from N/10 to N within 11x, and the heap's peak of an enumeration within 3x
// what its result holds plus 1 MiB.
constexpr double kFloorTarget = 2;
// Ten times the items cost ten times as much when the cost is linear; the target leaves a tenth on
// top of that.
constexpr double kGrowthTarget = 11;
constexpr long kHeapAllowance = 1 << 20;

// Writes both tables first and collects the misses on the way, so that they can be listed together
// at the end. Misses are only reported and do not change the exit code.
void PrintTables(const Options &options, const Table &table) {
    std::vector<std::string> misses;
    for (Storage storage : options.storages) {
        const int s = storage == Storage::kTmpfs ? 1 : 0;
        std::printf("\n### %s: %s\n\n", varnbench::StorageName(storage),
                    table.storage_note[s].c_str());
        std::printf("| operation | N | call | fresh | physical | fresh physical | contract | ratio "
                    "| fresh ratio | contract ratio | growth | floor growth | fsyncs | reads |\n");
        std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
        for (const std::string &op : table.order) {
            auto rows = table.rows[s].find(op);
            if (rows == table.rows[s].end())
                continue;
            const Case &c = table.cases.at(op);
            for (const auto &[size, row] : rows->second) {
                if (!row.error.empty() || !row.measured) {
                    std::printf("| `%s` | %ld | %s | | | | | | | | | | | |\n", op.c_str(), size,
                                row.error.empty() ? "no figures" : row.error.c_str());
                    continue;
                }
                double growth = 0, floor_growth = 0;
                // Needs a run at exactly a tenth of N. With sizes 1000, 10,000 and 100,000, the
                // row for 1000 looks for 100, finds none and has no growth; 2 ms at 10,000 and 19
                // ms at 100,000 give 9.5x.
                if (auto it = rows->second.find(size / 10);
                    it != rows->second.end() && it->second.error.empty()) {
                    growth = Ratio(row.seconds[0], it->second.seconds[0]);
                    floor_growth = Ratio(row.seconds[1], it->second.seconds[1]);
                }
                const double ratio = Ratio(row.seconds[0], row.seconds[1]);
                const double fresh_ratio = Ratio(row.fresh[0], row.fresh[1]);
                std::printf(
                    "| `%s` | %ld | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %.0f | "
                    "%.0f |\n",
                    op.c_str(), size, FormatTime(row.seconds[0]).c_str(),
                    FormatTime(row.fresh[0]).c_str(), FormatTime(row.seconds[1]).c_str(),
                    FormatTime(row.fresh[1]).c_str(), FormatTime(row.seconds[2]).c_str(),
                    FormatRatio(ratio).c_str(), FormatRatio(fresh_ratio).c_str(),
                    FormatRatio(Ratio(row.seconds[0], row.seconds[2])).c_str(),
                    FormatRatio(growth, "x").c_str(), FormatRatio(floor_growth, "x").c_str(),
                    row.fsyncs, row.reads);
                if (c.slow_backend)
                    continue; // the backend's scans, not the library's files
                auto miss = [&](const std::string &what) {
                    misses.push_back("`" + op + "` at " + std::to_string(size) + " on " +
                                     varnbench::StorageName(storage) + ": " + what);
                };
                char text[96];
                // Smaller sizes are printed but not held to the floor targets. The growth target
                // further down has no such bound and applies wherever there is a run at N / 10.
                if (size >= 10000 && ratio > kFloorTarget) {
                    std::snprintf(text, sizeof text, "%.2f times its physical floor", ratio);
                    miss(text);
                }
                if (size >= 10000 && !c.writer && fresh_ratio > kFloorTarget) {
                    std::snprintf(text, sizeof text,
                                  "%.2f times its physical floor as a fresh process's first call",
                                  fresh_ratio);
                    miss(text);
                }
                if (growth > kGrowthTarget) {
                    std::snprintf(text, sizeof text,
                                  "grows %.2fx from N/10 (its physical floor %.2fx)", growth,
                                  floor_growth);
                    miss(text);
                }
            }
        }
    }

    std::printf("\n### Heap at the peak of one call, first call of a fresh process\n\n");
    std::printf("| operation | N | peak | result | peak / result | limit |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    // Must name the same storage as the heap condition in RunSize, which measures on the first
    // storage only; rows of the other sizes still hold -1 and are passed over.
    const int s = options.storages.front() == Storage::kTmpfs ? 1 : 0;
    for (const std::string &op : table.order) {
        auto rows = table.rows[s].find(op);
        if (rows == table.rows[s].end())
            continue;
        const Case &c = table.cases.at(op);
        for (const auto &[size, row] : rows->second) {
            if (row.heap_peak < 0)
                continue;
            // A result of 2 MiB allows a peak of 3 * 2 + 1 = 7 MiB, and a call that keeps nothing
            // may still use 1 MiB. The limit is computed for each row but shown and applied only
            // for enumerations.
            const long limit = 3 * row.heap_kept + kHeapAllowance;
            // The formatted strings are temporaries that last until the end of this statement, so
            // their c_str() pointers may be passed to printf here but must not be stored for
            // later.
            std::printf("| `%s` | %ld | %s | %s | %s | %s |\n", op.c_str(), size,
                        FormatBytes(row.heap_peak).c_str(), FormatBytes(row.heap_kept).c_str(),
                        c.enumeration ? FormatRatio(Ratio(static_cast<double>(row.heap_peak),
                                                          static_cast<double>(row.heap_kept)))
                                            .c_str()
                                      : "-",
                        c.enumeration ? FormatBytes(limit).c_str() : "-");
            if (c.enumeration && row.heap_peak > limit)
                misses.push_back("`" + op + "` at " + std::to_string(size) + ": heap peak " +
                                 FormatBytes(row.heap_peak) + " over " + FormatBytes(limit));
        }
    }

    std::printf("\n### Targets\n\n");
    if (misses.empty())
        std::printf("Every target met.\n");
    for (const std::string &m : misses)
        std::printf("- missed: %s\n", m.c_str());
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;
    // The child roles branch off before the driver's own checks, since a child gets its root ready
    // made and needs neither a disk directory nor a tmpfs.
    if (options.worker)
        return RunWorker(options, argv[0]);
    if (options.once)
        return RunOnce(options);

    if (options.disk_dir.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the roots would be made directly below "/".
        options.disk_dir = tmp && *tmp ? tmp : "/tmp";
    }
    if (options.augtool)
        return varnbench::RunAugtoolComparison(options.sizes, options.disk_dir);
    struct statfs fs;
    // Checked before the first size runs, so that a long run does not end in figures labelled
    // tmpfs that came from another file system. The directory is not looked at when tmpfs was not
    // chosen.
    if (std::find(options.storages.begin(), options.storages.end(), Storage::kTmpfs) !=
            options.storages.end() &&
        (::statfs(options.tmpfs_dir.c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC)) {
        std::cerr << "varnftp_bench: " << options.tmpfs_dir
                  << " is not a tmpfs; give one with --tmpfs-dir or leave tmpfs out "
                     "(--storage=disk)\n";
        return 2;
    }

    auto start = std::chrono::steady_clock::now();
    Table table;
    bool ok = true;
    // RunSize stands to the left of `&& ok`, so it is called even after an earlier failure; turned
    // round, the first failure would skip the remaining sizes. The tables are printed in either
    // case, with what was measured.
    for (Storage storage : options.storages)
        for (long size : options.sizes)
            ok = RunSize(options, storage, size, table) && ok;
    PrintTables(options, table);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "varnftp_bench: %.0f s\n", elapsed.count());
    return ok ? 0 : 1;
}
