/*
 * Writes, reads back and tests the record of the SSH daemon's checked configuration.
 * CheckedConfigText and ParseCheckedConfig are two halves of one format and must change together.
 * On the writing side the record replaces the old one at its path; at a login, ConfigCheckProblem
 * opens it, parses it, and compares first the running program, then the files' content, then the
 * listener. The first difference ends the test with a reason, and whatever cannot be read counts
 * as a difference. No state is kept between calls.
 */
#include "sshd/checked_config.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "common/durable_file.h"
#include "common/proc_stat.h"
#include "common/socket_table.h"
#include "common/unique_fd.h"
#include "confinement/report_text.h"
#include "confinement/rooted_path.h"
#include "platform/internal/system_file.h"
#include "sshd/sshd_daemon.h"

namespace varn::sshd {
namespace {

using confinement::SystemErrorText;

// Four words, which ParseCheckedConfig counts. A record that begins otherwise is refused as a
// whole, so a changed layout needs a changed text here, or old records would be read by the new
// rules.
constexpr char kMagic[] = "varnsshdutils checked configuration 2";
constexpr char kWhatToDo[] = ": run varnftp sftp reload";

// The record's text: one header line per field, and each file as a line giving its identity
// and the lengths of its path and content, then the path and the content, each followed by a
// line ending.
std::string IdentityText(const FileIdentity &id) {
    // Seven numbers in the order in which Reader::Identity takes them.
    return std::to_string(id.device) + " " + std::to_string(id.inode) + " " +
           std::to_string(id.size) + " " + std::to_string(id.modified.tv_sec) + " " +
           std::to_string(id.modified.tv_nsec) + " " + std::to_string(id.changed.tv_sec) + " " +
           std::to_string(id.changed.tv_nsec);
}

// Reads the record's text front to back; every read fails once one has.
class Reader {
public:
    // Keeps only a view, and the words from Line point into the same text, so the text must
    // outlive both.
    explicit Reader(std::string_view text) : rest_(text) {}
    bool ok() const { return ok_; }

    // The next line's words, its line ending taken.
    std::vector<std::string_view> Line() {
        std::vector<std::string_view> words;
        size_t end = rest_.find('\n');
        // A last line without its line ending counts as cut off, not as a line.
        if (!ok_ || end == std::string_view::npos) {
            ok_ = false;
            return words;
        }
        std::string_view line = rest_.substr(0, end);
        rest_.remove_prefix(end + 1);
        // "tick 52" gives "tick", then "52", where no space is left and the rest is the word. Two
        // spaces in a row give an empty word, which Parse refuses as a number.
        while (!line.empty()) {
            size_t space = line.find(' ');
            words.push_back(line.substr(0, space));
            line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
        }
        return words;
    }
    // `size` bytes, then a line ending.
    std::string Bytes(size_t size) {
        // The length decides where the bytes end, so a file's own line endings do no harm: with
        // size 3, the text "a", line ending, "b", line ending gives the first three bytes.
        if (!ok_ || rest_.size() < size + 1 || rest_[size] != '\n') {
            ok_ = false;
            return {};
        }
        std::string bytes(rest_.substr(0, size));
        rest_.remove_prefix(size + 1);
        return bytes;
    }
    template <typename Number> Number Parse(std::string_view word) {
        Number value{};
        auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
        // The whole word must be a number that fits the type: "12x" fails at the x, and "-1" fails
        // for an unsigned type. The failure is only noted in ok_, so a caller may parse several
        // words and test once.
        if (error != std::errc() || end != word.data() + word.size())
            ok_ = false;
        return value;
    }
    // Seven words from `at` on: an identity.
    FileIdentity Identity(const std::vector<std::string_view> &words, size_t at) {
        FileIdentity id;
        if (words.size() < at + 7) {
            ok_ = false;
            return id;
        }
        id.device = Parse<dev_t>(words[at]);
        id.inode = Parse<ino_t>(words[at + 1]);
        id.size = Parse<off_t>(words[at + 2]);
        id.modified.tv_sec = Parse<time_t>(words[at + 3]);
        id.modified.tv_nsec = Parse<long>(words[at + 4]);
        id.changed.tv_sec = Parse<time_t>(words[at + 5]);
        id.changed.tv_nsec = Parse<long>(words[at + 6]);
        return id;
    }
    bool AtEnd() const { return ok_ && rest_.empty(); }

private:
    std::string_view rest_;
    bool ok_ = true;
};

// The values follow the order of FileIdentity's fields. The access time stays out, since merely
// reading a file can move it.
FileIdentity IdentityOf(const struct stat &st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Opens the record, trusting it only where root alone can have written it: a regular file of
// root's, readable by root alone, in a directory of root's that nobody else may write. Missing
// is Missing; anything else wrong, with `error`.
enum class Opened { Ok, Missing, Untrusted };
Opened OpenRecord(const std::string &path, std::string &text, std::string &error) {
    size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash);
    // The descriptor pins the directory: the owner and mode tested below belong to the very
    // directory in which openat then looks for the record, even if the path is renamed meanwhile.
    UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir_fd) {
        if (errno == ENOENT)
            return Opened::Missing;
        error = "cannot open " + dir + ": " + SystemErrorText(errno);
        return Opened::Untrusted;
    }
    if (::fstat(dir_fd.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        error = dir + " is not a directory that only root may write";
        return Opened::Untrusted;
    }
    // O_NONBLOCK keeps the open from waiting should a FIFO stand at this name; the test for a
    // regular file comes only after it.
    UniqueFd fd(::openat(dir_fd.get(), path.c_str() + slash + 1,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return Opened::Missing;
        error = "cannot open " + path + ": " + SystemErrorText(errno);
        return Opened::Untrusted;
    }
    // Tests the opened file and not its path, so what is tested is what is read. Any right for
    // group or others refuses it: 0600 passes, 0640 does not.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 077) != 0) {
        error = path + " is not a file that root alone may read and write";
        return Opened::Untrusted;
    }
    if (ReadWholeFile(fd.get(), text) != ReadResult::Ok) {
        error = "cannot read " + path + ": " + SystemErrorText(errno);
        return Opened::Untrusted;
    }
    return Opened::Ok;
}

// Whether the listener still holds every listening socket it held when the record was made.
bool HoldsSockets(pid_t pid, const std::set<ino_t> &recorded) {
    // Further sockets do not matter, a missing one does: with 10 and 11 recorded, a process
    // holding 10, 11 and 12 passes and one holding 11 and 12 fails. Sockets that cannot be read
    // count as not held.
    std::set<ino_t> held;
    std::string ignored;
    if (!SocketInodesOf(pid, held, ignored))
        return false;
    for (ino_t socket : recorded)
        if (held.count(socket) == 0)
            return false;
    return true;
}

// Compares position by position and looks at identities alone; ConfigCheckProblem has by then
// found the same paths and content in the same order through ChangedFile.
bool SameIdentities(const std::vector<ConfigFile> &checked, const std::vector<ConfigFile> &now) {
    if (checked.size() != now.size())
        return false;
    for (size_t i = 0; i < now.size(); ++i)
        if (checked[i].identity != now[i].identity)
            return false;
    return true;
}

// Why the parent process, the listener of this connection, may not have read what was
// checked; nothing when it read it.
std::optional<std::string> ListenerProblem(const CheckedConfig &record,
                                           const std::vector<ConfigFile> &now) {
    const pid_t parent = ::getppid();
    const std::string who =
        "the SSH daemon that serves this login (pid " + std::to_string(parent) + ")";
    // The creation time is needed beside the pid, because a pid can be used again by a later
    // process.
    std::optional<ProcStat> stat = ReadProcStat("/proc/" + std::to_string(parent) + "/stat");
    if (!stat)
        return who + " cannot be examined";
    std::string boot_id, error;
    if (!CurrentBootId(boot_id, error))
        return who + " cannot be told from one of an earlier boot: " + error;
    // The content is already known to be equal; this asks whether the files were also left
    // unwritten since the record, which equal content alone does not show.
    const bool unwritten = SameIdentities(record.files, now);
    // Must come before the comparisons below: pids, ticks and socket inodes of another boot could
    // match by chance and mean nothing.
    if (record.boot_id != boot_id) {
        if (unwritten)
            return std::nullopt; // (c)
        return "varnsshdutils checked the SSH daemon's configuration before the system "
               "started, and the configuration's files have been written since (even where "
               "they hold the same again)";
    }
    const bool recorded = record.listener && record.listener->pid == parent &&
                          record.listener->start_ticks == stat->start_ticks;
    if (recorded && HoldsSockets(parent, record.listener->sockets))
        return std::nullopt; // (a)
    // Strictly later, because a process created in the record's own tick may have come before it:
    // with tick 500, a start at 500 fails and one at 501 passes.
    if (stat->start_ticks > record.tick && unwritten)
        return std::nullopt; // (b)
    // From here on the login is refused, and the order of the tests only picks the reason given.
    if (recorded)
        return who + " has read its configuration again since varnsshdutils checked it (a " +
               "reload by SIGHUP)";
    if (stat->start_ticks <= record.tick)
        return who + " is not the one varnsshdutils checked its configuration for (it was "
                     "already running, and was not reloaded by it)";
    return who + " started after varnsshdutils checked its configuration, but the "
                 "configuration's files have been written since (even where they hold the "
                 "same again)";
}

} // namespace

std::string CheckedConfigText(const CheckedConfig &record) {
    std::string text = std::string(kMagic) + "\n";
    text += "program " + IdentityText(record.program_identity) + " " +
            std::to_string(record.program.size()) + "\n" + record.program + "\n";
    if (record.listener) {
        text += "listener " + std::to_string(record.listener->pid) + " " +
                std::to_string(record.listener->start_ticks) + " " +
                std::to_string(record.listener->sockets.size());
        for (ino_t socket : record.listener->sockets)
            text += " " + std::to_string(socket);
        text += "\n";
    } else {
        text += "listener none\n";
    }
    text += "boot " + record.boot_id + "\n";
    text += "tick " + std::to_string(record.tick) + "\n";
    // Both lengths stand in the header line, ahead of the path and the content, because the parser
    // must know them before it takes the bytes.
    for (const ConfigFile &file : record.files)
        text += "file " + IdentityText(file.identity) + " " + std::to_string(file.path.size()) +
                " " + std::to_string(file.text.size()) + "\n" + file.path + "\n" + file.text + "\n";
    // The closing line shows that the record is whole: one cut off between two files would
    // otherwise look like a configuration with fewer files.
    return text + "end\n";
}

bool ParseCheckedConfig(std::string_view text, CheckedConfig &record) {
    // Starts from an empty record, so nothing of an earlier one is left. After a false return it
    // may be partly filled and must not be used.
    record = CheckedConfig{};
    Reader in(text);
    std::vector<std::string_view> words = in.Line();
    if (!in.ok() || words.size() != 4 || text.substr(0, sizeof kMagic - 1) != kMagic)
        return false;
    words = in.Line();
    // Nine words: the keyword, seven for the identity and the program path's length.
    if (words.size() != 9 || words[0] != "program")
        return false;
    record.program_identity = in.Identity(words, 1);
    record.program = in.Bytes(in.Parse<size_t>(words[8]));
    words = in.Line();
    if (words.size() == 2 && words[0] == "listener" && words[1] == "none") {
        record.listener.reset();
    } else if (words.size() >= 4 && words[0] == "listener") {
        Listener listener;
        listener.pid = in.Parse<pid_t>(words[1]);
        listener.start_ticks = in.Parse<unsigned long long>(words[2]);
        size_t count = in.Parse<size_t>(words[3]);
        // Without sockets HoldsSockets would have nothing to miss and would pass, so a count of 0
        // is refused. The word count must match exactly, which also bounds the loop below: 2
        // sockets make 6 words.
        if (count == 0 || words.size() != 4 + count || listener.pid <= 0)
            return false;
        for (size_t i = 0; i < count; ++i)
            listener.sockets.insert(in.Parse<ino_t>(words[4 + i]));
        record.listener = std::move(listener);
    } else {
        return false;
    }
    words = in.Line();
    if (words.size() != 2 || words[0] != "boot" || words[1].empty())
        return false;
    record.boot_id = std::string(words[1]);
    words = in.Line();
    if (words.size() != 2 || words[0] != "tick")
        return false;
    record.tick = in.Parse<unsigned long long>(words[1]);
    // Stops at the first line that is not a file's and leaves it in words, where the return below
    // expects it to be "end".
    for (words = in.Line(); in.ok() && !words.empty() && words[0] == "file"; words = in.Line()) {
        // Ten words: the keyword, seven for the identity and the two lengths.
        if (words.size() != 10)
            return false;
        ConfigFile file;
        file.identity = in.Identity(words, 1);
        size_t path_size = in.Parse<size_t>(words[8]);
        size_t text_size = in.Parse<size_t>(words[9]);
        file.path = in.Bytes(path_size);
        file.text = in.Bytes(text_size);
        record.files.push_back(std::move(file));
    }
    // ok() catches the number failures that were passed over above, and AtEnd refuses bytes after
    // the closing line. A record without files or without a program is refused too, as it would
    // vouch for nothing.
    return in.ok() && words.size() == 1 && words[0] == "end" && in.AtEnd() &&
           !record.files.empty() && !record.program.empty();
}

bool CheckedConfigPath(std::string &path, std::string &error) {
    return confinement::RootedPath(kCheckedConfigPath, path, error);
}

bool WriteCheckedConfig(const std::string &path, const CheckedConfig &record, std::string &error) {
    // Root's alone from the start: a new file would get the umask's mode.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The mode given to open counts only for a file it creates, so fchmod sets it on one that was
    // already there. Without O_TRUNC, an existing record keeps its content until it is replaced
    // below.
    if (!fd || ::fchmod(fd.get(), 0600) != 0) {
        error = "cannot create " + path + ": " + SystemErrorText(errno);
        return false;
    }
    // Closes the descriptor; the replacement works by path and does not need it.
    fd = UniqueFd();
    ReplaceResult written = ReplaceSystemFile(path, CheckedConfigText(record), WriterLock::Held);
    if (!written) {
        error = "cannot write " + path + ": " + SystemErrorText(written.error);
        return false;
    }
    return true;
}

bool RemoveCheckedConfig(const std::string &path, std::string &error) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    error = "cannot remove " + path + ": " + SystemErrorText(errno);
    return false;
}

bool ProgramIdentity(const std::string &path, FileIdentity &identity, std::string &error) {
    struct stat st {};
    // stat follows links, so a link at this path gives the identity of the program itself, the
    // same file that /proc/self/exe leads to at a login.
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot examine " + path + ": " + SystemErrorText(errno);
        return false;
    }
    identity = IdentityOf(st);
    return true;
}

bool CurrentBootId(std::string &boot_id, std::string &error) {
    UniqueFd fd(::open(kBootIdPath, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd || ReadWholeFile(fd.get(), text) != ReadResult::Ok) {
        error = std::string("cannot read ") + kBootIdPath + ": " + SystemErrorText(errno);
        return false;
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    // A space or line ending inside the id would break the record's "boot" line, which must have
    // exactly two words.
    if (text.empty() || text.find_first_of(" \n") != std::string::npos) {
        error = std::string(kBootIdPath) + " holds no boot id";
        return false;
    }
    boot_id = std::move(text);
    return true;
}

unsigned long long BootTicks() {
    // This clock also counts the time the machine was suspended, as the creation times in /proc
    // do; a monotonic clock would fall behind them after a suspend.
    struct timespec now {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // Nanoseconds in one clock tick: at 100 ticks a second 10,000,000, so 12.345 s since boot
    // gives 1234, rounded down.
    const long long tick = 1000000000LL / ::sysconf(_SC_CLK_TCK);
    return static_cast<unsigned long long>(
        (static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) / tick);
}

void WaitPastTick(unsigned long long tick) {
    // Waits while the count is still equal to the tick, to match the strict comparison in
    // ListenerProblem: a daemon started within that tick would be refused.
    while (BootTicks() <= tick)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::optional<std::string> ChangedFile(const std::vector<ConfigFile> &checked,
                                       const std::vector<ConfigFile> &now) {
    // Walks the part both lists share. A different path is reported before the content is looked
    // at, since the content of two different files says nothing.
    for (size_t i = 0; i < now.size() && i < checked.size(); ++i) {
        if (now[i].path != checked[i].path)
            return now[i].path + " is read where " + checked[i].path + " was";
        if (now[i].text != checked[i].text)
            return now[i].path;
    }
    // The shared part is equal here, so the first extra file sits at the shorter list's size: with
    // 2 files checked and 3 now, it is now[2].
    if (now.size() > checked.size())
        return now[checked.size()].path + " is read as well";
    if (now.size() < checked.size())
        return checked[now.size()].path + " is no longer read";
    return std::nullopt;
}

std::optional<std::string> ConfigCheckProblem() {
    std::string path, main_config, error, text;
    if (!CheckedConfigPath(path, error) ||
        !confinement::RootedPath(kMainConfigPath, main_config, error))
        return error;
    switch (OpenRecord(path, text, error)) {
    case Opened::Missing:
        return "varnsshdutils has not checked the SSH daemon's configuration yet, "
               "or its last check failed (no " +
               path + ")" + kWhatToDo;
    case Opened::Untrusted:
        return error + kWhatToDo;
    case Opened::Ok:
        break;
    }
    CheckedConfig record;
    if (!ParseCheckedConfig(text, record))
        return path + " is not a whole record" + kWhatToDo;

    struct stat self {};
    // This link leads to the file the process executes, even where another file has since taken
    // its path, so the recorded path need not be looked up.
    if (::stat("/proc/self/exe", &self) != 0 || IdentityOf(self) != record.program_identity)
        return "the SSH daemon runs another program than the one varnsshdutils checked its "
               "configuration with (" +
               record.program + " was replaced, by an upgrade say)" + kWhatToDo;

    std::vector<ConfigFile> now;
    if (!ReadDaemonConfig(main_config, now, error))
        return "the SSH daemon's configuration cannot be read: " + error + kWhatToDo;
    // Must come before ListenerProblem, which accepts a recorded listener that still holds its
    // sockets without looking at the files; an edit not yet reloaded would otherwise pass.
    if (auto changed = ChangedFile(record.files, now))
        return "the SSH daemon's configuration changed since varnsshdutils checked it (" +
               *changed + ")" + kWhatToDo;
    if (auto problem = ListenerProblem(record, now))
        return *problem + kWhatToDo;
    return std::nullopt;
}

} // namespace varn::sshd
