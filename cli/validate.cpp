/*
 * Tests the texts given for a command's values and builds each refusal from the value's name, the
 * rule and the quoted text. The number and address checks parse first, then accept only one
 * spelling of the result; two of them hand the parsed value back through a reference, which counts
 * only when no refusal is returned. The directory and file name checks begin with the control
 * character check and pass its refusal on. Only the directory check consults the file system, and
 * no state is kept between calls.
 */
#include "validate.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <sys/stat.h>

#include "cli.h"
#include "common/path_segments.h"
#include "confinement/report_text.h"

namespace varncli {
namespace {

bool HasControlCharacter(const std::string &text) {
    // Read as unsigned, so that bytes from 0x80 up, as in UTF-8 text, pass; as negative chars they
    // would fall below 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

} // namespace

Refusal CheckNumber(const std::string &name, const std::string &text, long low, long high,
                    long &value, const std::string &unit) {
    const std::string range =
        std::to_string(low) + " to " + std::to_string(high) + (unit.empty() ? "" : " " + unit);
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars takes a leading minus for a long, so the digits are tested separately: "-5" is
    // refused here even where `low` is negative.
    bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits_only || ec == std::errc::invalid_argument || ptr != end)
        return name + " must be a whole number from " + range + ", not " + Quoted(text);
    // For a number too large for a long, from_chars still consumes all the digits but leaves
    // `value` as it was, so the error code has to be tested beside the bounds.
    if (ec == std::errc::result_out_of_range || value < low || value > high)
        return name + " must lie from " + range + ", not " + Quoted(text);
    // Comes last because the message shows the parsed number: "0021" is answered with 21. The size
    // test lets "0" through, while "00" is refused.
    if (text.size() > 1 && text[0] == '0')
        return name + " must be written without leading zeros, as " + std::to_string(value) +
               " (not " + Quoted(text) + ")";
    return std::nullopt;
}

Refusal CheckAddress(const std::string &name, const std::string &text, std::uint32_t &value) {
    in_addr address{};
    char canonical[INET_ADDRSTRLEN];
    // The text must survive the round trip unchanged. Comparing the whole string also catches
    // bytes after an embedded NUL, where inet_pton stops reading.
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1 ||
        ::inet_ntop(AF_INET, &address, canonical, sizeof canonical) == nullptr || text != canonical)
        return name + " must be an IPv4 address such as 192.168.1.10, not " + Quoted(text);
    value = ntohl(address.s_addr);
    return std::nullopt;
}

Refusal CheckIpAddress(const std::string &name, const std::string &text) {
    // Sized for IPv6, so it holds the result of either family.
    unsigned char address[sizeof(in6_addr)];
    char canonical[INET6_ADDRSTRLEN];
    // The first family that parses decides the answer: "2001:DB8::1" is read as IPv6 and refused
    // with the lower-case form as the one to write.
    for (int family : {AF_INET, AF_INET6})
        if (::inet_pton(family, text.c_str(), address) == 1)
            return ::inet_ntop(family, address, canonical, sizeof canonical) != nullptr &&
                           text == canonical
                       ? Refusal()
                       : name + " must be written as " + Quoted(canonical) + ", not " +
                             Quoted(text);
    return name + " must be an IPv4 or IPv6 address such as 192.168.1.10 or 2001:db8::1, not " +
           Quoted(text);
}

Refusal CheckPlainText(const std::string &name, const std::string &text) {
    if (HasControlCharacter(text))
        return name + " must not hold control characters: " + Quoted(text);
    return std::nullopt;
}

Refusal CheckDirectory(const std::string &name, const std::string &text) {
    if (auto refusal = CheckPlainText(name, text))
        return refusal;
    if (text.empty() || text[0] != '/')
        return name + " must be an absolute path (starting with /), not " + Quoted(text);
    if (varn::HasPathSegment(text, "..") || varn::HasPathSegment(text, "."))
        return name + " must not hold . or .. segments: " + Quoted(text);
    struct stat st;
    if (::stat(text.c_str(), &st) != 0)
        return name + " " + Quoted(text) +
               " cannot be used: " + varn::confinement::SystemErrorText(errno);
    if (!S_ISDIR(st.st_mode))
        return name + " " + Quoted(text) + " is not a directory";
    struct stat top;
    // Device and inode identify the directory whatever its spelling, so "//" is caught, and so is
    // a symbolic link to the root, since stat follows links.
    if (::stat("/", &top) == 0 && st.st_dev == top.st_dev && st.st_ino == top.st_ino)
        return name + " " + Quoted(text) + " is the root of the file system";
    return std::nullopt;
}

Refusal CheckFileName(const std::string &name, const std::string &text) {
    if (auto refusal = CheckPlainText(name, text))
        return refusal;
    if (HasDotDotSegment(text))
        return name +
               " must not hold a .. segment (it would name a file outside the served "
               "directory): " +
               Quoted(text);
    return std::nullopt;
}

bool HasDotDotSegment(const std::string &path) {
    return varn::HasDotDotSegment(path);
}

} // namespace varncli
