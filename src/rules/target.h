// A rule's target and the directory it confines an account to.
//
// A target is "/home" or "/<share>", optionally followed by "/<sub-path>": the account's home
// directory or the share's folder (the base), with the sub-path below it. Confinement is never
// widened: a target too long to read whole, a sub-path with a ".." segment or through a
// symbolic link that exists, and a base that is not an absolute path or has a ".." segment
// make the rule invalid.
//
// The walk. The whole path is walked from "/" one name at a time, each opened (O_PATH |
// O_NOFOLLOW) below the directory that the one before it opened, so that a link is seen where
// it is and a name swapped during the walk cannot redirect the rest of it. A server that
// confines a login takes the directory the walk opened, by descriptor (open_tree of it, see
// confinement/session_namespace.h), so that no swap after the walk can move it either. The
// walk trusts no name that an account other than root could have bound:
// - On the way to the base, every folder that holds a name of the way (the base's own name
//   included) must let no account but root rename or replace its entries, and a link there is
//   followed only when root owns it; its text is then walked the same way (an absolute one
//   from "/", a relative one from the folder that holds it, ".." to the folder the walk came
//   from), at most kMaxLinks links in all. Otherwise the verdict is Unsafe.
// - Below the base (the sub-path) no link is followed at all, root's included: the rule is
//   invalid. The base and the sub-path's folders may be writable: they are the share's own
//   content, or the account's home, arranged by those the administrator let write them.
// - A directory that is the machine's root ("/", by device and inode) confines to nothing:
//   Unsafe.
//
// Why writable folders are a hazard above the base and not below it. The walk follows names;
// one who may write a folder on the way chooses what its names lead to, and needs no race to
// do it: a directory of her own renamed into the base's place before the logins (or a link
// to "/") sends every login of the rule there, a place the administrator never chose, and
// descriptors cannot tell that a name was rebound yesterday. So above the base only root may
// rebind. Below the base, the ones who may write are those the administrator let write the
// share (or the account itself, in its home): what they can do there to a login is what they
// can do to the share's content anyway, rearrange it or move in a directory they may write
// themselves (moving a directory into another folder needs write permission on it), never
// lead it through a link or out of what they already control; and the directory the walk
// held is the one the server enters, so a swap during or after the walk moves nothing.
//
// Who may rebind a folder's entry, strictly by the folder's owner and mode bits (a POSIX
// access control list's write entries show in the group bits, as its mask):
// - a folder owned by an account other than root: its owner (who may change the mode);
// - group write: the folder's group, whichever it is (even root's own group: its members are
//   a lookup, not a mode, and the walk trusts no lookup);
// - write by others: everyone;
// - but with the sticky bit set (as /tmp), the kernel lets group members and others rename or
//   remove only the entries they own: there, only the owner of the entry (when not root) may
//   rebind it, besides the folder's owner.
//
// openat2's RESOLVE_NO_SYMLINKS refuses every link, root's included, and RESOLVE_BENEATH
// cannot say "root's links only"; one name per openat with O_NOFOLLOW sees each link and each
// folder where it is, which openat2 would add nothing to: a single name holds no "/" and no
// "..", and with O_PATH | O_NOFOLLOW a magic link of /proc opens as itself. A link's text is
// walked as text under the same rules, never followed by the kernel.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "rules/share_registry.h"

namespace varn::rules {

// At most this many links are followed on the way to a base, as the kernel's own bound.
inline constexpr int kMaxLinks = 40;

// What is wrong with a target, as flags: one examination serves both the resolution, which
// refuses only what could widen a confinement, and the command, which refuses every target
// that cannot confine anyone before it writes a rule.
enum TargetProblem : unsigned {
    kTargetTooShort = 1u << 0,    // fewer than two characters: no share name
    kTargetTooLong = 1u << 1,     // does not fit the library's target buffer whole
    kTargetDotDot = 1u << 2,      // the sub-path has a ".." segment
    kTargetNotAbsolute = 1u << 3, // does not start with '/' (the first character is dropped)
    kTargetControlChar = 1u << 4, // holds a control character
    kTargetNoShareName = 1u << 5, // "//..." names no share
};
// The problems for which the resolution itself finds the rule invalid.
inline constexpr unsigned kTargetInvalidForResolution =
    kTargetTooShort | kTargetTooLong | kTargetDotDot;

struct TargetParts {
    bool home = false;         // the share name is exactly "home": the account's home
    std::string_view share;    // the share name ("home" for home targets)
    std::string_view sub_path; // may be empty
};

// Splits a target into its parts and says what is wrong with it (0 when nothing).
unsigned ExamineTarget(std::string_view target, TargetParts &parts);

enum class Verdict {
    Confines,           // `path`, and `directory` when the walk was asked to open it
    InvalidRule,        // the rule cannot confine: see `invalid`
    NoSuchShare,        // the share does not exist (ERR_NO_SUCH_SHARE in the last error)
    ShareLookupFailed,  // the share could not be looked up (the last error says why)
    ShareWithoutFolder, // the share names no folder
    Unexaminable,       // a component could not be examined (`error` is its errno)
    Missing,            // Open only: a component does not exist
    NotADirectory,      // Open only: a component is not a directory
    Unsafe,             // the way is not root's alone, or leads to "/": see `hazard`
};

enum class InvalidReason {
    None,
    Target,          // see `target_problems`
    BaseNotAbsolute, // the home directory or the share's folder is relative or has ".."
    ThroughLink,     // a component of the sub-path is a symbolic link
};

// Who other than root may rename or replace an entry of a folder (see the header comment).
struct Rebinders {
    std::optional<unsigned long> owner;       // the folder's owner
    std::optional<unsigned long> group;       // the folder's group, which may write it
    bool everyone = false;                    // every account may write the folder
    std::optional<unsigned long> entry_owner; // a sticky folder: the entry's owner
    bool none() const { return !owner && !group && !everyone && !entry_owner; }
};

enum class Hazard {
    None,
    WritableFolder, // accounts other than root (`rebinders`) may rebind `entry` in `where`
    ForeignLink,    // `where` is a link on the way that root does not own (`owner` does)
    TooManyLinks,   // more than kMaxLinks links on the way; `where` is the one past them
    WholeMachine,   // the directory (`where`) is the machine's root
};

struct WayHazard {
    Hazard kind = Hazard::None;
    std::string where; // the folder, the link or the directory, by the way walked
    std::string entry; // WritableFolder: the name of the way in it, as a path
    Rebinders rebinders;
    unsigned long owner = 0; // ForeignLink: the link's owner
};

enum class Walk {
    Examine, // a component that does not exist (or is a file) ends the walk: the rule stands
    Open,    // the directory must exist, and is returned open
};

struct Resolution {
    Verdict verdict = Verdict::InvalidRule;
    InvalidReason invalid = InvalidReason::None;
    unsigned target_problems = 0;
    bool in_home = false;
    std::string share;     // the share name of a share target
    std::string base;      // the home directory or the share's folder
    std::string path;      // base, then '/' and the sub-path when there is one
    UniqueFd directory;    // Open: the directory the walk opened (O_PATH)
    int error = 0;         // Unexaminable, Missing, NotADirectory: the errno of the component
    std::string component; // Unexaminable, Missing, NotADirectory, ThroughLink: the path up to it
    WayHazard hazard;      // Unsafe
};

// The ways already walked, for a report that resolves the targets of many rules or accounts at
// once: the walk from "/" to a folder that many bases share (the folder that holds the homes,
// the shares' parent) is made once, and each base's walk goes on from the end of the longest
// part of its way that was walked before, from the folder held open there. Its answers are
// those of a whole walk made when that part of the way was first walked: a report tells how
// the directories stand at one moment. A login walks its whole way afresh (it keeps no cache).
// At most kCachedWays parts of ways are kept, the most recently used, each holding its folders
// open; a walk that runs out of descriptors starts over without them.
class WalkCache {
public:
    static constexpr size_t kCachedWays = 64;

    WalkCache();
    ~WalkCache();
    WalkCache(const WalkCache &) = delete;
    WalkCache &operator=(const WalkCache &) = delete;

    struct Ways; // the walk's own
    Ways &ways() { return *ways_; }

private:
    std::unique_ptr<Ways> ways_;
};

// What a report that resolves the targets of many rules or accounts at once reads once: the
// share registry (rules/share_registry.h), read at the construction, and the ways walked. Used
// by one thread.
class ReportCache {
public:
    ReportCache() : shares_(ShareRegistry::Read()) {}
    const ShareRegistry *shares() const { return shares_ ? &*shares_ : nullptr; }
    WalkCache &ways() { return ways_; }

private:
    std::optional<ShareRegistry> shares_;
    WalkCache ways_;
};

// Resolves `target` for an account whose home directory is `home`. A share target's folder is
// VARNShareGet's, or the registry's of `report` (when given) where it answers; the way is
// walked from "/", or from where the ways of `report` hold a part of it.
Resolution ResolveTarget(std::string_view target, std::string_view home, Walk walk,
                         ReportCache *report = nullptr);

} // namespace varn::rules
