// One line of an INI file: blank lines and lines starting with ';' or '#' are comments;
// "[name]" starts a section; "key=value" belongs to the current section; anything else is
// ignored. Blanks around section names, keys and values are ignored.
//
// The two readers differ in two ways, stated by IniRules: which characters count as blanks,
// and what a line starting with '[' without the closing ']' is. The share registry reads it as a
// broken header, which ends the section before it; the platform's section lookup reads it as
// any other line (a key=value line when it holds a '=').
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

struct IniRules {
    std::string_view blanks;
    bool brokenSections; // a '[' line without ']' is a broken header; false: any other line
};

// The share registry's rules.
inline constexpr IniRules kShareRegistryIni{" \t\r\n\f\v", true};
// The platform's section lookup (VLIBCFileGetSectionValue).
inline constexpr IniRules kPlatformIni{" \t\r", false};

inline std::string_view TrimIniBlanks(std::string_view text,
                                      const IniRules &rules = kShareRegistryIni) {
    size_t first = text.find_first_not_of(rules.blanks);
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(rules.blanks);
    return text.substr(first, last - first + 1);
}

inline IniLine ClassifyIniLine(std::string_view raw, const IniRules &rules = kShareRegistryIni) {
    IniLine out;
    std::string_view line = TrimIniBlanks(raw, rules);
    if (line.empty()) {
        out.kind = IniLineKind::Blank;
    } else if (line.front() == ';' || line.front() == '#') {
        out.kind = IniLineKind::Comment;
    } else if (line.front() == '[' && line.back() == ']') {
        out.kind = IniLineKind::Section;
        out.name = TrimIniBlanks(line.substr(1, line.size() - 2), rules);
    } else if (line.front() == '[' && rules.brokenSections) {
        out.kind = IniLineKind::BrokenSection;
    } else if (size_t eq = line.find('='); eq != std::string_view::npos) {
        out.kind = IniLineKind::KeyValue;
        out.key = TrimIniBlanks(line.substr(0, eq), rules);
        out.value = TrimIniBlanks(line.substr(eq + 1), rules);
    }
    return out;
}

} // namespace varn
