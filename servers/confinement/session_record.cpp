/*
 * Keeps one key=value file per login and checks it against /proc to tell whether the login still
 * lives. WriteSessionRecord runs in the process that stands for the session and stores that
 * process's pid and start time; ListSessions reads the files back, and EndSession signals the
 * recorded process and removes its file. Alive is the test they share for a recorded process.
 * There is no lock: a record is renamed into place complete, and a reader passes over a file that
 * vanishes.
 */
#include "confinement/session_record.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/durable_file.h"
#include "common/proc_stat.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "confinement/report_text.h"
#include "confinement/rooted_path.h"

namespace varn::confinement {
namespace {

// The start time of a live process; nothing when it is gone (or a zombie).
std::optional<unsigned long long> StartTicks(pid_t pid) {
    // A zombie keeps its pid and stat line until its parent reaps it, so the state is checked too;
    // otherwise an ended session would still count as live.
    auto stat = varn::ReadProcStat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat || stat->state == 'Z' || stat->state == 'X')
        return std::nullopt;
    return stat->start_ticks;
}

// A text of the record as one line: no line break can come from a name or an address the
// server accepted, but a record is never cut by one either.
std::string Field(const std::string &text) {
    std::string field;
    for (char c : text)
        field += c == '\n' || c == '\r' ? '?' : c;
    return field;
}

// Lines without '=' and unknown keys are skipped, and only the first '=' splits, so
// "directory=/srv/a=b" yields "/srv/a=b". The file's name must agree with its content: "ftp-1234"
// needs service=ftp and pid=1234.
bool ParseRecord(const std::string &id, const std::string &text, SessionRecord &record) {
    record = SessionRecord{};
    record.id = id;
    std::istringstream lines(text);
    bool service = false;
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        try {
            if (key == "service") {
                // Any other service falls back to Ftp in the record, but the flag stays false and
                // the record is rejected at the end.
                service = value == "ftp" || value == "ssh";
                record.service = value == "ssh" ? LoginService::Sftp : LoginService::Ftp;
            } else if (key == "pid") {
                record.pid = static_cast<pid_t>(std::stol(value));
            } else if (key == "start") {
                record.start_ticks = std::stoull(value);
            } else if (key == "since") {
                record.since = static_cast<std::time_t>(std::stoll(value));
            } else if (key == "account") {
                record.account = value;
            } else if (key == "client") {
                record.client = value;
            } else if (key == "directory") {
                record.directory = value;
            }
        } catch (const std::logic_error &) {
            // std::stol and its kin throw invalid_argument or out_of_range, both logic errors, so
            // one unreadable number rejects the whole record.
            return false;
        }
    }
    return service && record.pid > 0 &&
           id == std::string(ServiceName(record.service)) + "-" + std::to_string(record.pid);
}

// With pid 1234 recorded at start 500, a later process 1234 started at 900 does not match.
bool Alive(const SessionRecord &record) {
    auto start = StartTicks(record.pid);
    return start && *start == record.start_ticks;
}

} // namespace

const char *ServiceName(LoginService service) {
    return service == LoginService::Ftp ? "ftp" : "ssh";
}

// Must be called in the process whose life marks the session, since it records getpid().
bool WriteSessionRecord(LoginService service, const std::string &account, const std::string &client,
                        const std::string &directory, std::string &error) {
    std::string dir;
    if (!RootedPath(kSessionRecordDir, dir, error))
        return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + SystemErrorText(errno);
        return false;
    }
    const pid_t pid = ::getpid();
    auto start = StartTicks(pid);
    if (!start) {
        error = "cannot read the start time of process " + std::to_string(pid);
        return false;
    }
    const std::string path = dir + "/" + ServiceName(service) + "-" + std::to_string(pid);
    std::string text = std::string("service=") + ServiceName(service) +
                       "\npid=" + std::to_string(pid) + "\nstart=" + std::to_string(*start) +
                       "\nsince=" + std::to_string(std::time(nullptr)) +
                       "\naccount=" + Field(account) + "\nclient=" + Field(client) +
                       "\ndirectory=" + Field(directory) + "\n";
    // Whole or not at all for a reader, but not synced: /run lasts no longer than the sessions.
    std::string temporary = path + ".XXXXXX";
    // mkostemp fills in the X's in place and creates the file readable by its owner only. The dot
    // in the name keeps ListSessions from taking it for a record.
    varn::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) {
        error = "cannot create a file in " + dir + ": " + SystemErrorText(errno);
        return false;
    }
    bool written = WriteAll(fd.get(), text);
    // Saved because the close below may overwrite the errno of a failed write.
    int failure = errno;
    if (::close(fd.release()) != 0 && written) {
        written = false;
        failure = errno;
    }
    // The rename also replaces a stale record left under the same service and pid.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + SystemErrorText(written ? errno : failure);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool ListSessions(std::vector<SessionRecord> &sessions, std::string &error) {
    sessions.clear();
    std::string dir;
    if (!RootedPath(kSessionRecordDir, dir, error))
        return false;
    DIR *stream = ::opendir(dir.c_str());
    if (stream == nullptr) {
        if (errno == ENOENT)
            return true;
        error = "cannot read " + dir + ": " + SystemErrorText(errno);
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent *entry = ::readdir(stream)) {
        std::string name = entry->d_name;
        // A writer's temporary file ("ftp-1234.XXXXXX") is no record.
        if ((name.rfind("ftp-", 0) == 0 || name.rfind("ssh-", 0) == 0) &&
            name.find('.') == std::string::npos)
            names.push_back(name);
    }
    ::closedir(stream);
    // The names were gathered before this loop, so removing files here does not disturb the
    // directory scan.
    for (const std::string &name : names) {
        std::string text;
        if (varn::ReadWholeFile(dir + "/" + name, text) != varn::ReadResult::Ok)
            continue; // removed meanwhile
        SessionRecord record;
        // A record that does not parse is treated like one whose process is gone: left out, and
        // removed when the caller is root.
        if (ParseRecord(name, text, record) && Alive(record))
            sessions.push_back(record);
        else if (::geteuid() == 0)
            ::unlink((dir + "/" + name).c_str());
    }
    std::sort(sessions.begin(), sessions.end(), [](const auto &a, const auto &b) {
        // Sessions of the same second are ordered by id as text, so "ftp-1000" comes before
        // "ftp-999".
        return a.since != b.since ? a.since < b.since : a.id < b.id;
    });
    return true;
}

bool EndSession(const SessionRecord &session, std::string &error) {
    if (!Alive(session))
        return true; // ended meanwhile
    // A negative pid signals a whole group, so it is used only when the process leads its own
    // group; otherwise the signal would miss or hit processes that are not the session's.
    const bool leads = ::getpgid(session.pid) == session.pid;
    auto signal = [&](int number) {
        return leads ? ::kill(-session.pid, number) : ::kill(session.pid, number);
    };
    // ESRCH means the process ended between the check and the signal, which is the result wanted.
    if (signal(SIGTERM) != 0 && errno != ESRCH) {
        error = "cannot end process " + std::to_string(session.pid) + ": " + SystemErrorText(errno);
        return false;
    }
    // 200 waits of 10 ms make the two seconds, cut short as soon as the process is gone.
    for (int i = 0; i < 200 && Alive(session); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Checked again with the start time, so that SIGKILL does not go to a process that has since
    // taken the pid.
    if (Alive(session))
        signal(SIGKILL);
    // Removing the record is best effort; one left behind is dropped by a later ListSessions run
    // as root.
    std::string dir, ignored;
    if (RootedPath(kSessionRecordDir, dir, ignored))
        ::unlink((dir + "/" + session.id).c_str());
    return true;
}

} // namespace varn::confinement
