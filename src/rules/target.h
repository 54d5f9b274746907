// A rule's target and the directory it confines an account to.
//
// A target is "/home" or "/<share>", optionally followed by "/<sub-path>": the account's home
// directory or the share's folder (the base), with the sub-path below it. Confinement is never
// widened: a target too long to read whole, a sub-path with a ".." segment or through a
// symbolic link that exists, and a base that is not an absolute path or has a ".." segment
// make the rule invalid. The base itself may be a link: an administrator made it.
//
// The sub-path is walked one component at a time, each opened (O_PATH | O_NOFOLLOW) below the
// directory that the one before it opened, so a link is seen where it is and a component
// swapped during the walk cannot redirect the rest of it. A server that confines a login takes
// the directory the walk opened, by descriptor, so that no swap after the walk can move it
// either.
#pragma once

#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace varn::rules {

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
};

enum class InvalidReason {
    None,
    Target,          // see `target_problems`
    BaseNotAbsolute, // the home directory or the share's folder is relative or has ".."
    ThroughLink,     // a component of the sub-path is a symbolic link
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
    std::string component; // Unexaminable, Missing, NotADirectory: the path up to it
};

// Resolves `target` for an account whose home directory is `home`.
Resolution ResolveTarget(std::string_view target, std::string_view home, Walk walk);

} // namespace varn::rules
