#include "rules/target.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <list>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "common/path_segments.h"
#include "platform/internal/guards.h"
#include "rules/rule_line.h"
#include "varncore.h"
#include "varnsdk.h"

namespace varn::rules {
namespace {

// A directory the walk holds, with what it was when opened and the path it was reached by.
struct Held {
    UniqueFd fd;
    struct stat st {};
    std::string path;
};

// The folders walked, "/" first; shared with the ways a cache keeps.
using Way = std::vector<std::shared_ptr<Held>>;

std::string Below(const std::string &dir, std::string_view name) {
    return (dir == "/" ? "/" : dir + "/") + std::string(name);
}

// The names of `path` ("" and "." dropped), in order, in front of `pending`.
void PutInFront(std::string_view path, std::deque<std::string> &pending) {
    std::vector<std::string> names;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view name = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (!name.empty() && name != ".")
            names.emplace_back(name);
    }
    pending.insert(pending.begin(), names.begin(), names.end());
}

// Who other than root may rename or replace `entry` in `folder` (see the header); an entry
// that does not exist counts as root's.
Rebinders RebindersOf(const struct stat &folder, const struct stat &entry) {
    Rebinders who;
    if (folder.st_uid != 0)
        who.owner = folder.st_uid;
    const bool group = (folder.st_mode & S_IWGRP) != 0, others = (folder.st_mode & S_IWOTH) != 0;
    if (!(folder.st_mode & S_ISVTX)) {
        if (group)
            who.group = folder.st_gid;
        who.everyone = others;
    } else if ((group || others) && entry.st_uid != 0 && entry.st_uid != folder.st_uid) {
        who.entry_owner = entry.st_uid;
    }
    return who;
}

enum class Step {
    Directory, // `next` holds it
    Link,      // `next` holds the link itself
    Absent,    // it does not exist, or is a file: nothing to enter below it
    Failed,    // it cannot be examined
};

// Opens the name `name` of the directory `dir` as `reached`, without following it.
Step OpenName(int dir, const std::string &name, const std::string &reached, Held &next,
              int &error) {
    // With O_PATH and O_NOFOLLOW a link is opened as itself, and fstat describes it.
    next.fd = UniqueFd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    next.path = reached;
    error = !next.fd ? errno : ::fstat(next.fd.get(), &next.st) != 0 ? errno : 0;
    if (error == ENOENT || error == ENOTDIR ||
        (error == 0 && !S_ISLNK(next.st.st_mode) && !S_ISDIR(next.st.st_mode)))
        return Step::Absent;
    if (error != 0)
        return Step::Failed;
    return S_ISLNK(next.st.st_mode) ? Step::Link : Step::Directory;
}

// Ends the walk at `next`, which is Absent or Failed: the rule stands where nothing exists
// below it and the walk only examines, but there is no directory to enter.
bool EndAt(Step step, int error, const Held &next, Walk walk, Resolution &out) {
    if (step == Step::Absent && walk == Walk::Examine) {
        out.verdict = Verdict::Confines;
        return false;
    }
    out.verdict = step == Step::Failed ? Verdict::Unexaminable
                  : error == 0         ? Verdict::NotADirectory
                                       : Verdict::Missing;
    out.error = error == 0 ? ENOTDIR : error;
    out.component = next.path;
    return false;
}

bool Unsafe(Resolution &out, Hazard kind, std::string where) {
    out.verdict = Verdict::Unsafe;
    out.hazard.kind = kind;
    out.hazard.where = std::move(where);
    return false;
}

// The names of a path, "" and "." dropped, in order.
std::vector<std::string> NamesOf(std::string_view path) {
    std::deque<std::string> names;
    PutInFront(path, names);
    return {names.begin(), names.end()};
}

// Opens "/" as the start of a way.
bool OpenRoot(Way &way, Resolution &out) {
    auto root = std::make_shared<Held>();
    root->path = "/";
    root->fd = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root->fd || ::fstat(root->fd.get(), &root->st) != 0) {
        out.verdict = Verdict::Unexaminable;
        out.error = errno;
        out.component = "/";
        return false;
    }
    way.push_back(std::move(root));
    return true;
}

} // namespace

// The ways a cache keeps, by the base's names they walk ("/" and the first names of a base,
// never a whole base), the most recently used first.
struct WalkCache::Ways {
    struct Entry {
        Way way;
        int links = 0;
    };
    using Order = std::list<std::pair<std::string, Entry>>;

    const Entry *Find(const std::string &prefix) {
        auto it = by_prefix.find(prefix);
        if (it == by_prefix.end())
            return nullptr;
        order.splice(order.begin(), order, it->second);
        return &it->second->second;
    }

    void Keep(const std::string &prefix, const Way &way, int links) {
        if (by_prefix.count(prefix))
            return;
        if (order.size() >= kCachedWays) {
            by_prefix.erase(order.back().first);
            order.pop_back();
        }
        order.emplace_front(prefix, Entry{way, links});
        by_prefix.emplace(prefix, order.begin());
    }

    void Clear() {
        by_prefix.clear();
        order.clear();
    }

    Order order;
    std::unordered_map<std::string, Order::iterator> by_prefix;
};

WalkCache::WalkCache() : ways_(std::make_unique<Ways>()) {}
WalkCache::~WalkCache() = default;

namespace {

// Walks from "/" to the base, as the header says, from the end of the longest part of its way
// that `ways` holds (when given), keeping there the parts it walks. False, with the verdict in
// `out`, when the walk ends before the base; otherwise `way` holds the folders walked, "/"
// first and the base last.
bool WalkBase(Walk walk, Way &way, Resolution &out, WalkCache::Ways *ways) {
    const std::vector<std::string> names = NamesOf(out.base);
    // The key of the way through the first k names.
    std::vector<std::string> prefixes = {"/"};
    for (size_t k = 1; ways != nullptr && k < names.size(); ++k)
        prefixes.push_back(prefixes.back() + (k == 1 ? "" : "/") + names[k - 1]);
    size_t start = 0;
    int links = 0;
    const WalkCache::Ways::Entry *walked = nullptr;
    for (size_t k = names.empty() ? 0 : names.size(); ways != nullptr && k-- > 0 && !walked;)
        if ((walked = ways->Find(prefixes[k])) != nullptr)
            start = k;
    if (walked != nullptr) {
        way = walked->way;
        links = walked->links;
    } else if (!OpenRoot(way, out)) {
        return false;
    } else if (ways != nullptr && !names.empty()) {
        ways->Keep(prefixes[0], way, 0);
    }
    std::deque<std::string> pending(names.begin() + static_cast<std::ptrdiff_t>(start),
                                    names.end());
    // The names of the base still pending; a link's text goes in front of them.
    size_t base_names_left = pending.size();
    while (!pending.empty()) {
        if (pending.size() == base_names_left)
            --base_names_left;
        std::string name = std::move(pending.front());
        pending.pop_front();
        // Only a link's text holds "..": the folder the walk came from, as the kernel's own.
        if (name == "..") {
            if (way.size() > 1)
                way.pop_back();
        } else {
            const Held &folder = *way.back();
            auto next = std::make_shared<Held>();
            int error = 0;
            Step step = OpenName(folder.fd.get(), name, Below(folder.path, name), *next, error);
            // The folder decides whatever its entry is, or whether there is one yet (which
            // anyone who may write it could make); a sticky folder's entry, by its owner.
            Rebinders who = RebindersOf(folder.st, next->st);
            if (!who.none()) {
                out.hazard.entry = next->path;
                out.hazard.rebinders = who;
                return Unsafe(out, Hazard::WritableFolder, folder.path);
            }
            if (step == Step::Absent || step == Step::Failed)
                return EndAt(step, error, *next, walk, out);
            if (step == Step::Directory) {
                way.push_back(std::move(next));
            } else {
                if (next->st.st_uid != 0) {
                    out.hazard.owner = next->st.st_uid;
                    return Unsafe(out, Hazard::ForeignLink, next->path);
                }
                if (++links > kMaxLinks)
                    return Unsafe(out, Hazard::TooManyLinks, next->path);
                char text[PATH_MAX];
                ssize_t length = ::readlinkat(next->fd.get(), "", text, sizeof text);
                if (length <= 0 || static_cast<size_t>(length) >= sizeof text) {
                    out.verdict = Verdict::Unexaminable;
                    out.error = length < 0 ? errno : length == 0 ? ENOENT : ENAMETOOLONG;
                    out.component = next->path;
                    return false;
                }
                std::string_view target(text, static_cast<size_t>(length));
                if (target.front() == '/')
                    way.resize(1);
                PutInFront(target, pending);
            }
        }
        // Where no link's text is pending, the way is that of the base's first names.
        if (ways != nullptr && pending.size() == base_names_left && base_names_left > 0)
            ways->Keep(prefixes[names.size() - base_names_left], way, links);
    }
    return true;
}

// The last folder of a way as the walk's own: shared with a cached way, its descriptor is
// duplicated.
bool TakeLast(Way &way, Held &dir, Resolution &out) {
    std::shared_ptr<Held> last = std::move(way.back());
    way.clear();
    if (last.use_count() == 1) {
        dir = std::move(*last);
        return true;
    }
    dir.fd = UniqueFd(::fcntl(last->fd.get(), F_DUPFD_CLOEXEC, 0));
    dir.st = last->st;
    dir.path = last->path;
    if (dir.fd)
        return true;
    out.verdict = Verdict::Unexaminable;
    out.error = errno;
    out.component = dir.path;
    return false;
}

// Walks `sub_path` below the base `dir`, as the header says. False, with the verdict in
// `out`, when the walk ends before the directory.
bool WalkSubPath(Held &dir, std::string_view sub_path, Walk walk, Resolution &out) {
    std::string name;
    std::string reached = out.base;
    while (!sub_path.empty()) {
        size_t slash = sub_path.find('/');
        name.assign(sub_path.substr(0, slash));
        sub_path.remove_prefix(slash == std::string_view::npos ? sub_path.size() : slash + 1);
        if (name.empty() || name == ".")
            continue;
        reached += "/" + name;
        Held next;
        int error = 0;
        Step step = OpenName(dir.fd.get(), name, reached, next, error);
        if (step == Step::Absent || step == Step::Failed)
            return EndAt(step, error, next, walk, out);
        if (step == Step::Link) {
            out.verdict = Verdict::InvalidRule;
            out.invalid = InvalidReason::ThroughLink;
            out.component = reached;
            return false;
        }
        dir = std::move(next);
    }
    return true;
}

// The resolution of `target` (its share, base and path found) once the way to the base and the
// sub-path below it are walked, as the header says.
Resolution WalkWay(const Resolution &target, std::string_view sub_path, Walk walk,
                   WalkCache::Ways *ways) {
    Resolution out;
    out.target_problems = target.target_problems;
    out.in_home = target.in_home;
    out.share = target.share;
    out.base = target.base;
    out.path = target.path;
    Way way;
    Held dir;
    if (!WalkBase(walk, way, out, ways))
        return out;
    const struct stat machine_root = way.front()->st;
    if (!TakeLast(way, dir, out) || !WalkSubPath(dir, sub_path, walk, out))
        return out;
    if (dir.st.st_dev == machine_root.st_dev && dir.st.st_ino == machine_root.st_ino) {
        Unsafe(out, Hazard::WholeMachine, dir.path);
        return out;
    }
    out.verdict = Verdict::Confines;
    if (walk == Walk::Open)
        out.directory = std::move(dir.fd);
    return out;
}

// The folder of the share `name` into `base`: the registry's where it answers, VARNShareGet's
// otherwise. The verdict when there is none.
std::optional<Verdict> ShareFolder(const std::string &name, const ShareRegistry *shares,
                                   std::string &base) {
    if (shares != nullptr) {
        switch (shares->Find(name, base)) {
        case ShareRegistry::Answer::Folder:
            return std::nullopt;
        case ShareRegistry::Answer::NoSuchShare:
            return Verdict::NoSuchShare;
        case ShareRegistry::Answer::AskPlatform:
            break;
        }
    }
    Share share;
    if (VARNShareGet(name.c_str(), share.addr()) < 0 || !share)
        return VLIBCErrGet() == ERR_NO_SUCH_SHARE ? Verdict::NoSuchShare
                                                  : Verdict::ShareLookupFailed;
    base = share->szPath;
    return std::nullopt;
}

} // namespace

unsigned ExamineTarget(std::string_view target, TargetParts &parts) {
    parts = TargetParts{};
    unsigned problems = 0;
    // Returning at once keeps target[0] and substr(1) in range; later problems accumulate instead.
    if (target.size() < 2)
        return kTargetTooShort;
    // A target of exactly kTargetSize bytes leaves no room for the terminator.
    if (target.size() >= kTargetSize)
        problems |= kTargetTooLong;
    if (target[0] != '/')
        problems |= kTargetNotAbsolute;
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and count as below 0x20.
    for (unsigned char c : target)
        if (c < 0x20 || c == 0x7f)
            problems |= kTargetControlChar;
    // "/home/a/b" gives share "home" and sub-path "a/b"; "/data" gives an empty sub-path; "//x"
    // gives an empty share name.
    std::string_view rest = target.substr(1);
    size_t slash = rest.find('/');
    parts.share = rest.substr(0, slash);
    parts.sub_path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    parts.home = parts.share == "home";
    if (parts.share.empty())
        problems |= kTargetNoShareName;
    if (HasDotDotSegment(parts.sub_path))
        problems |= kTargetDotDot;
    return problems;
}

Resolution ResolveTarget(std::string_view target, std::string_view home, Walk walk,
                         ReportCache *report) {
    Resolution out;
    TargetParts parts;
    out.target_problems = ExamineTarget(target, parts);
    if (out.target_problems & kTargetInvalidForResolution) {
        out.invalid = InvalidReason::Target;
        return out;
    }

    out.in_home = parts.home;
    out.share.assign(parts.share);
    if (parts.home) {
        out.base.assign(home);
    } else if (auto failed =
                   ShareFolder(out.share, report ? report->shares() : nullptr, out.base)) {
        out.verdict = *failed;
        return out;
    }
    // An empty base would answer the sub-path from the root of the file system, or an empty
    // path, which reads as "not confined".
    if (out.base.empty()) {
        out.verdict = Verdict::ShareWithoutFolder;
        return out;
    }
    if (out.base[0] != '/' || HasDotDotSegment(out.base)) {
        out.invalid = InvalidReason::BaseNotAbsolute;
        return out;
    }
    out.path = out.base;
    if (!parts.sub_path.empty())
        out.path.append("/").append(parts.sub_path);

    WalkCache::Ways *ways = report != nullptr ? &report->ways().ways() : nullptr;
    Resolution walked = WalkWay(out, parts.sub_path, walk, ways);
    // The folders a cache holds open must not make a walk fail for want of descriptors: it
    // starts over without them.
    if (ways != nullptr && walked.verdict == Verdict::Unexaminable &&
        (walked.error == EMFILE || walked.error == ENFILE)) {
        ways->Clear();
        walked = WalkWay(out, parts.sub_path, walk, ways);
    }
    return walked;
}

} // namespace varn::rules
