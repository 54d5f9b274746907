// Texts made safe to show: the bytes that could change what a reader sees escaped as \xHH.
#pragma once

#include <string>
#include <string_view>

namespace varn {

// Control characters (below 0x20, and 0x7f) are always escaped; the rules add the rest.
struct EscapeRules {
    bool quotes; // '"' and '\\' too, so that the text can stand between double quotes
    bool utf8;   // bytes that are not well-formed UTF-8, and the C1 controls, too
};

std::string EscapedText(std::string_view text, const EscapeRules &rules);

// For messages, logs and configuration values between double quotes: control characters,
// quotes and backslashes escaped; other bytes as they are.
inline std::string Printable(std::string_view text) {
    return EscapedText(text, {.quotes = true, .utf8 = false});
}

// Printable's text with its backslashes and double quotes shown as themselves again, for a
// reader that needs no quoting (a terminal, JSON): "OFFICE\x5cclerk" is OFFICE\clerk. The
// control characters stay escaped.
std::string Unquoted(std::string_view printable);

// For a terminal: control characters, bytes that are not UTF-8 and the C1 controls escaped, so
// that a name or rule target cannot move the cursor or change the terminal's state; quotes and
// backslashes as they are.
inline std::string Shown(std::string_view text) {
    return EscapedText(text, {.quotes = false, .utf8 = true});
}

} // namespace varn
