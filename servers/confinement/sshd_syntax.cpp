/*
 * Checks account names, patterns and directories against the characters that the SSH daemon's
 * configuration syntax cannot carry, and puts double quotes around those that pass. The functions
 * hold no state. SshdDenyPattern and SshdChrootValue do not check their input, so a caller must
 * first get null from SshdNameProblem or SshdDirectoryTextProblem; SshdQuotedPattern checks and
 * quotes in one call.
 */
#include "confinement/sshd_syntax.h"

namespace varn::confinement {
namespace {

// The parameter is unsigned so that bytes from 0x80 up, as in UTF-8 names, are not negative and so
// below 0x20.
bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// A backslash that some daemon versions take as an escape: before a quote, a backslash, a
// space, or at the end.
bool AmbiguousBackslash(std::string_view text, size_t i) {
    if (text[i] != '\\')
        return false;
    if (i + 1 == text.size())
        return true;
    char next = text[i + 1];
    return next == '\\' || next == ' ' || next == '"' || next == '\'';
}

} // namespace

const char *SshdNameProblem(std::string_view name) {
    if (name.empty())
        return "it is empty";
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (IsControl(c))
            return "it holds a control character";
        if (c == '"' || c == '\'')
            return "it holds a quote";
        if (c == ',')
            return "it holds a comma";
        if (c == '*' || c == '?')
            return "it holds a wildcard character";
        if (c == '!')
            return "it holds '!'";
        if (AmbiguousBackslash(name, i))
            return "it holds a backslash at its end or before a backslash or a space";
    }
    // Only a leading '#' is refused: "a#b" passes. The early return for an empty name is what
    // makes front() and back() valid here.
    if (name.front() == '#')
        return "it begins with '#'";
    if (name.front() == ' ' || name.back() == ' ')
        return "it begins or ends with a space";
    return nullptr;
}

std::string SshdDenyPattern(std::string_view name) {
    std::string pattern = "\"" + std::string(name);
    // bob gives "bob"; a@b gives "a@b@*", so that its own '@' is not taken for the one before the
    // host.
    if (name.find('@') != std::string_view::npos)
        pattern += "@*";
    return pattern + "\"";
}

std::optional<std::string> SshdQuotedPattern(std::string_view pattern) {
    if (pattern.empty())
        return std::nullopt;
    for (size_t i = 0; i < pattern.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(pattern[i]);
        // Commas, wildcards, '!' and a lone single quote pass here, unlike in SshdNameProblem,
        // since the input is already a pattern.
        if (IsControl(c) || c == '"' || AmbiguousBackslash(pattern, i))
            return std::nullopt;
    }
    return "\"" + std::string(pattern) + "\"";
}

const char *SshdDirectoryTextProblem(std::string_view directory) {
    if (directory.empty() || directory.front() != '/')
        return "it is not an absolute path";
    for (unsigned char c : directory) {
        if (IsControl(c))
            return "it holds a control character";
        if (c == '"')
            return "it holds a quote";
        if (c == '\\')
            return "it holds a backslash";
    }
    return nullptr;
}

std::string SshdChrootValue(std::string_view directory) {
    std::string value = "\"";
    for (char c : directory) {
        // /srv/50% becomes "/srv/50%%".
        if (c == '%')
            value += '%';
        value += c;
    }
    return value + "\"";
}

} // namespace varn::confinement
