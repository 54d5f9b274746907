// Writing account names and directories into the SSH daemon's configuration.
//
// Names go between double quotes into Match User and Match Group pattern lists and into
// DenyUsers patterns; directories go between double quotes into ChrootDirectory. The
// daemon's own syntax decides what can be carried unchanged, in every version that reads
// these keywords: what cannot is refused here, so that no name or directory is ever read
// as another one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varn::confinement {

// Why `name` (an account's or a group's name) cannot be written into the daemon's
// configuration, in words, or null when it can. Commas separate patterns, '*' and '?' are
// wildcards and a leading '!' negates, none of which can be escaped; quotes, and a backslash
// before a quote, a backslash, a space or the end, are read differently by different daemon
// versions; a list that begins with '#' reads as a comment; blanks at either end are lost.
const char *SshdNameProblem(std::string_view name);

// A DenyUsers pattern that matches exactly the account `name` (which has no SshdNameProblem),
// quoted. DenyUsers reads "USER@HOST" patterns, so a name holding '@' gets "@*" (any host).
std::string SshdDenyPattern(std::string_view name);

// A pattern of the daemon's own (as `sshd -T` prints it), quoted again for the configuration,
// or nothing when it holds a quote, a control character or a backslash the daemon would read
// differently.
std::optional<std::string> SshdQuotedPattern(std::string_view pattern);

// Why `directory` cannot be written as a ChrootDirectory value, or null when it can: the
// value must be an absolute path without control characters, quotes or backslashes.
const char *SshdDirectoryTextProblem(std::string_view directory);

// The ChrootDirectory value for a literal `directory` (without SshdDirectoryTextProblem):
// quoted, with '%' doubled so that the daemon expands nothing in it.
std::string SshdChrootValue(std::string_view directory);

} // namespace varn::confinement
