/*
 * Text is consumed from the front one unit at a time, a unit being a single byte or, under the
 * utf8 rule, a whole sequence, and each unit is either copied or written as \xHH. Unquoted walks
 * such output again and turns back just two of the escapes. It relies on the quotes rule having
 * been on: otherwise a literal \x5c in the source would be changed too.
 */
#include "common/escaped_text.h"

#include <cstdio>

namespace varn {
namespace {

void AppendEscaped(std::string &out, unsigned char byte) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 when there is none
// (a stray continuation byte, a cut or overlong sequence, a surrogate).
size_t Utf8Length(std::string_view text) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    // Leads 0xc0 and 0xc1 could start only overlong forms, and those from 0xf5 up would pass
    // U+10FFFF.
    size_t length = lead < 0x80                    ? 1
                    : lead >= 0xc2 && lead <= 0xdf ? 2
                    : lead >= 0xe0 && lead <= 0xef ? 3
                    : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                   : 0;
    if (length == 0 || length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
    // Four leads narrow the second byte's range: e0 80 80 is overlong, ed a0 80 is the surrogate
    // U+D800.
    if ((lead == 0xe0 && byte(1) < 0xa0) || (lead == 0xed && byte(1) > 0x9f) ||
        (lead == 0xf0 && byte(1) < 0x90) || (lead == 0xf4 && byte(1) > 0x8f))
        return 0;
    return length;
}

} // namespace

std::string EscapedText(std::string_view text, const EscapeRules &rules) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto lead = static_cast<unsigned char>(text[0]);
        size_t length = rules.utf8 ? Utf8Length(text) : 1;
        if (length == 0 || lead < 0x20 || lead == 0x7f ||
            (rules.quotes && (lead == '"' || lead == '\\'))) {
            AppendEscaped(out, lead);
            // After a malformed sequence the scan resumes at the very next byte: e2 41 gives \xe2,
            // then A.
            length = 1;
        } else if (rules.utf8 && length == 2 && lead == 0xc2 &&
                   static_cast<unsigned char>(text[1]) < 0xa0) {
            // U+0080 to U+009F: the C1 controls, which some terminals obey.
            AppendEscaped(out, lead);
            AppendEscaped(out, static_cast<unsigned char>(text[1]));
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string Unquoted(std::string_view printable) {
    std::string out;
    out.reserve(printable.size());
    while (!printable.empty()) {
        // A source text \x5c arrives as \x5cx5c and comes back whole, because the scan continues
        // after the replaced escape.
        if (printable.substr(0, 4) == "\\x5c" || printable.substr(0, 4) == "\\x22") {
            out += printable[3] == 'c' ? '\\' : '"';
            printable.remove_prefix(4);
        } else {
            out += printable.front();
            printable.remove_prefix(1);
        }
    }
    return out;
}

} // namespace varn
