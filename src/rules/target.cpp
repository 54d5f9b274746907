/*
 * Splits a rule's target into a share and a sub-path, finds the share's base directory and walks
 * the sub-path below it without following links. ResolveTarget runs the stages in order:
 * ExamineTarget's problem bits, the base from the account's home or the share's folder, then
 * WalkSubPath. A stage that fails ends the resolution with its own verdict or reason, so the walk
 * can rely on an absolute base without "..". Walk::Open also hands out the directory reached.
 */
#include "rules/target.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "common/path_segments.h"
#include "platform/internal/guards.h"
#include "rules/rule_line.h"
#include "varncore.h"
#include "varnsdk.h"

namespace varn::rules {
namespace {

// Walks `sub_path` below the base `dir` (already open), as the header says.
void WalkSubPath(UniqueFd dir, std::string_view sub_path, Walk walk, Resolution &out) {
    std::string name;
    std::string reached = out.base;
    // Each component is opened relative to the descriptor before it, so replacing an already
    // checked parent by a link cannot redirect the walk. For "a//./b" only "a" and "b" are opened.
    while (!sub_path.empty()) {
        size_t slash = sub_path.find('/');
        name.assign(sub_path.substr(0, slash));
        sub_path.remove_prefix(slash == std::string_view::npos ? sub_path.size() : slash + 1);
        if (name.empty() || name == ".")
            continue;
        reached += "/" + name;
        // With O_PATH and O_NOFOLLOW a link is opened as itself, and fstat describes it.
        UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        // An error of 0 means that fstat filled `st`, so the mode tests below may read it.
        int error = !next ? errno : ::fstat(next.get(), &st) != 0 ? errno : 0;
        if (error == ENOENT || error == ENOTDIR ||
            (error == 0 && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode))) {
            // Nothing exists below it: the rule stands, but there is no directory to enter.
            if (walk == Walk::Examine) {
                out.verdict = Verdict::Confines;
            } else {
                // With error 0 the component exists but is a file or the like; no call failed, so
                // ENOTDIR is supplied.
                out.verdict = error == 0 ? Verdict::NotADirectory : Verdict::Missing;
                out.error = error == 0 ? ENOTDIR : error;
                out.component = reached;
            }
            return;
        }
        if (error != 0) {
            out.verdict = Verdict::Unexaminable;
            out.error = error;
            out.component = reached;
            return;
        }
        // The test above lets links pass, so one invalidates the rule in both walks, even if it
        // points to a directory.
        if (S_ISLNK(st.st_mode)) {
            out.verdict = Verdict::InvalidRule;
            out.invalid = InvalidReason::ThroughLink;
            out.component = reached;
            return;
        }
        dir = std::move(next);
    }
    // With an empty sub-path `dir` is still the base, and Walk::Open hands out that.
    out.verdict = Verdict::Confines;
    if (walk == Walk::Open)
        out.directory = std::move(dir);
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

Resolution ResolveTarget(std::string_view target, std::string_view home, Walk walk) {
    Resolution out;
    TargetParts parts;
    out.target_problems = ExamineTarget(target, parts);
    // Problems outside this mask do not stop the resolution, but stay in target_problems for the
    // caller.
    if (out.target_problems & kTargetInvalidForResolution) {
        out.invalid = InvalidReason::Target;
        return out;
    }

    out.in_home = parts.home;
    out.share.assign(parts.share);
    if (parts.home) {
        out.base.assign(home);
    } else {
        Share share;
        if (VARNShareGet(out.share.c_str(), share.addr()) < 0 || !share) {
            out.verdict = VLIBCErrGet() == ERR_NO_SUCH_SHARE ? Verdict::NoSuchShare
                                                             : Verdict::ShareLookupFailed;
            return out;
        }
        out.base = share->szPath;
    }
    // An empty base would answer the sub-path from the root of the file system, or an empty
    // path, which reads as "not confined".
    if (out.base.empty()) {
        out.verdict = Verdict::ShareWithoutFolder;
        return out;
    }
    // ExamineTarget saw only the target; the base comes from the account or the share record and
    // needs its own check.
    if (out.base[0] != '/' || HasDotDotSegment(out.base)) {
        out.invalid = InvalidReason::BaseNotAbsolute;
        return out;
    }
    out.path = out.base;
    if (!parts.sub_path.empty())
        out.path.append("/").append(parts.sub_path);

    // Examining needs no walk without a sub-path: the base is the administrator's.
    if (walk == Walk::Examine && parts.sub_path.empty()) {
        out.verdict = Verdict::Confines;
        return out;
    }
    // Opened without O_NOFOLLOW, so links in the base are followed, unlike those in the sub-path.
    UniqueFd base(::open(out.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base) {
        int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            out.verdict = walk == Walk::Examine ? Verdict::Confines
                          : error == ENOENT     ? Verdict::Missing
                                                : Verdict::NotADirectory;
        } else {
            out.verdict = Verdict::Unexaminable;
        }
        // Filled even when examining yields Confines, so callers must judge by the verdict, not by
        // `error`.
        out.error = error;
        out.component = out.base;
        return out;
    }
    WalkSubPath(std::move(base), parts.sub_path, walk, out);
    return out;
}

} // namespace varn::rules
