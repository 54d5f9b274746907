// Checks of the values a command is given, made before anything is read or written.
//
// Each check returns the reason in words when the value is refused, or nothing. A value is
// refused rather than changed: where the library would store a value in another form (cut a
// text, replace a port range by "0", read "0021" as 21), the command asks for the form that
// is stored as given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varncli {

using Refusal = std::optional<std::string>;

// A whole number from `low` to `high` written as stored: decimal digits, no sign, no leading
// zero ("0" itself excepted).
Refusal CheckNumber(const std::string &name, const std::string &text, long low, long high,
                    long &value, const std::string &unit = "");

// An IPv4 address in dotted decimal, as inet_pton reads it and inet_ntop writes it back.
Refusal CheckAddress(const std::string &name, const std::string &text, std::uint32_t &value);

// An IPv4 or IPv6 address in the form inet_ntop writes (192.168.1.10, 2001:db8::1).
Refusal CheckIpAddress(const std::string &name, const std::string &text);

// Text that a settings or INI file holds on one line and a terminal shows as it is: no
// control characters.
Refusal CheckPlainText(const std::string &name, const std::string &text);

// An existing directory named by an absolute path without "." or ".." segments, other than
// the root of the file system (a server confined there is not confined at all).
Refusal CheckDirectory(const std::string &name, const std::string &text);

// A file name below a served directory: no ".." segment, so that it cannot leave it.
Refusal CheckFileName(const std::string &name, const std::string &text);

// Whether a path has a ".." segment.
bool HasDotDotSegment(const std::string &path);

} // namespace varncli
