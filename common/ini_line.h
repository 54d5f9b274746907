// One line of an INI file as the platform's share registry reads it: blanks around section
// names, keys and values are ignored; blank lines and lines starting with ';' or '#' are
// comments; "[name]" starts a section, and a line starting with '[' without the closing ']'
// is a broken header, which ends the section before it; "key=value" belongs to the current
// section; anything else is ignored.
#pragma once

#include <string_view>

namespace varn {

enum class IniLineKind { Blank, Comment, Section, BrokenSection, KeyValue, Other };

struct IniLine {
    IniLineKind kind = IniLineKind::Other;
    std::string_view name;  // Section: the section's name (may be empty)
    std::string_view key;   // KeyValue
    std::string_view value; // KeyValue
};

inline std::string_view TrimIniBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

inline IniLine ClassifyIniLine(std::string_view raw) {
    IniLine out;
    std::string_view line = TrimIniBlanks(raw);
    if (line.empty()) {
        out.kind = IniLineKind::Blank;
    } else if (line.front() == ';' || line.front() == '#') {
        out.kind = IniLineKind::Comment;
    } else if (line.front() == '[') {
        out.kind = line.back() == ']' ? IniLineKind::Section : IniLineKind::BrokenSection;
        if (out.kind == IniLineKind::Section)
            out.name = TrimIniBlanks(line.substr(1, line.size() - 2));
    } else if (size_t eq = line.find('='); eq != std::string_view::npos) {
        out.kind = IniLineKind::KeyValue;
        out.key = TrimIniBlanks(line.substr(0, eq));
        out.value = TrimIniBlanks(line.substr(eq + 1));
    }
    return out;
}

} // namespace varn
