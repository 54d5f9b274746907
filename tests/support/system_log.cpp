// The laboratories' system log (system_log.h).
#include "support/system_log.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace varntest {
namespace {

// Makes /dev/NAME in the private /dev what it is in the host's (`host`, the host's /dev).
bool CopyDevice(int host, const std::string &name) {
    struct stat st;
    if (::fstatat(host, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // The private tmpfs hides the host's /dev by the time this runs, so the bind source is reached
    // through the open descriptor instead of by its path.
    std::string source = "/proc/self/fd/" + std::to_string(host) + "/" + name;
    std::string target = "/dev/" + name;
    if (S_ISLNK(st.st_mode)) {
        // The link is recreated with its text unchanged, so a relative target resolves inside the
        // private /dev.
        std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(host, name.c_str(), text.data(), text.size());
        return n > 0 &&
               ::symlink(text.substr(0, static_cast<size_t>(n)).c_str(), target.c_str()) == 0;
    }
    if (S_ISDIR(st.st_mode))
        return ::mkdir(target.c_str(), 0755) == 0 &&
               ::mount(source.c_str(), target.c_str(), "none", MS_BIND | MS_REC, nullptr) == 0;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        // A bind mount needs an existing target, and for a device node an empty regular file will
        // do. O_EXCL makes a name that is already there an error.
        varn::UniqueFd placeholder(
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        return placeholder &&
               ::mount(source.c_str(), target.c_str(), "none", MS_BIND, nullptr) == 0;
    }
    return true; // sockets and pipes of the host's /dev are the host's own business
}

} // namespace

SystemLog::~SystemLog() {
    // The reader uses the sockets, the mutex and the list, so it has to end before the members are
    // destroyed. The join follows only a successful write, because without the wake-up it would
    // wait forever.
    if (reading_) {
        uint64_t one = 1;
        if (::write(stop_.get(), &one, sizeof one) == sizeof one)
            ::pthread_join(reader_, nullptr);
        else
            ::pthread_detach(reader_);
    }
}

::testing::AssertionResult SystemLog::Start() {
    auto failed = [](const std::string &what) {
        return ::testing::AssertionFailure() << what << ": " << std::strerror(errno);
    };
    // Opened before the mount, because afterwards the path /dev leads to the empty tmpfs and only
    // this descriptor still reaches the host's devices.
    varn::UniqueFd host(::open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!host || ::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0)
        return failed("tmpfs on /dev");
    // closedir closes the descriptor it was given, so the listing gets a duplicate and host keeps
    // its own for the bind sources.
    DIR *listing = ::fdopendir(::dup(host.get()));
    if (listing == nullptr)
        return failed("listing /dev");
    std::string missing;
    while (struct dirent *entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        // A "log" entry copied from the host would make the bind to /dev/log below fail with an
        // address in use.
        if (name == "." || name == ".." || name == "log")
            continue;
        // The loop goes on after a failure, but only the first one is reported.
        if (!CopyDevice(host.get(), name) && missing.empty())
            missing = "/dev/" + name + ": " + std::strerror(errno);
    }
    ::closedir(listing);
    if (!missing.empty())
        return ::testing::AssertionFailure() << "a private /dev: " << missing;

    socket_ = varn::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    // Sending to a Unix socket needs write permission on its file, so the chmod lets programs
    // running as other users log too.
    if (!socket_ ||
        ::bind(socket_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::chmod("/dev/log", 0666) != 0)
        return failed("/dev/log");
    stop_ = varn::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!stop_)
        return failed("an eventfd");
    // pthread_create returns its error instead of setting errno; storing it there lets failed()
    // print it.
    errno = ::pthread_create(&reader_, nullptr, ReadOnThread, this);
    if (errno != 0)
        return failed("the reading thread");
    // Set only once the thread exists, so the destructor never joins a thread that was not
    // started.
    reading_ = true;
    return ::testing::AssertionSuccess();
}

std::vector<std::string> SystemLog::Lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
}

std::optional<std::string> SystemLog::Await(const std::vector<std::string> &parts,
                                            std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(mutex_);
    std::optional<std::string> found;
    // The predicate runs before the first wait, so a message that came before the call counts as
    // well. The oldest line holding all the parts wins, and empty parts match any line.
    received_.wait_for(hold, timeout, [&] {
        for (const std::string &line : lines_) {
            bool all = true;
            for (const std::string &part : parts)
                all = all && line.find(part) != std::string::npos;
            if (all) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

void SystemLog::Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
}

void *SystemLog::ReadOnThread(void *log) {
    static_cast<SystemLog *>(log)->Read();
    return nullptr;
}

void SystemLog::Read() {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
        // Stop is looked at first, so messages still queued in the socket are dropped at the end.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        char buffer[8192];
        // MSG_DONTWAIT keeps the thread out of a blocking recv, where the eventfd could not wake
        // it. One recv takes one datagram, so each entry in lines_ is one message, cut at 8192
        // bytes.
        ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            continue;
        std::lock_guard<std::mutex> hold(mutex_);
        lines_.emplace_back(buffer, static_cast<size_t>(n));
        received_.notify_all();
    }
}

} // namespace varntest
