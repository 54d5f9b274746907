#include "rules/rule_line.h"

#include <algorithm>
#include <charconv>

namespace varn::rules {
namespace {

// Whether a kind field makes a user rule.
bool IsUserKind(std::string_view kind) {
    return kind == "user";
}

// The id of an id field, as a rule reads it; nothing for a field that is not plain decimal
// digits within 32 bits.
std::optional<unsigned long> ParseIdField(std::string_view field) {
    // Plain digits only: strtoul would also take leading blanks and a sign, and wrap a number
    // too large ("-18446744073709551115" is 501), so the line would name one id and apply to
    // another.
    unsigned long long id = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return std::nullopt;
        id = id * 10 + static_cast<unsigned>(c - '0');
        if (id > kMaxId)
            return std::nullopt;
    }
    return static_cast<unsigned long>(id);
}

} // namespace

std::optional<unsigned long> IdOfText(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    return ParseIdField(text);
}

void FormatId(unsigned long id, char (&text)[kIdTextSize]) {
    // 32 bytes hold every unsigned long in decimal.
    auto result = std::to_chars(text, text + kIdTextSize - 1, id);
    *result.ptr = '\0';
}

ParsedLine ParseLine(std::string_view line) {
    // The kind ends at the first ':', the id at the second; the target is the rest, whatever
    // it holds.
    ParsedLine parsed;
    // Every C text of such a line (the lists' items, the exported functions' arguments) ends
    // at the NUL, and a rule read as that shorter text would confine elsewhere.
    if (line.find('\0') != std::string_view::npos) {
        parsed.problem = LineProblem::HoldsNul;
        return parsed;
    }
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
        parsed.problem = LineProblem::TooFewFields;
        return parsed;
    }
    parsed.rule.for_user = IsUserKind(line.substr(0, first));
    parsed.id_field = line.substr(first + 1, second - first - 1);
    std::optional<unsigned long> id = ParseIdField(parsed.id_field);
    if (!id) {
        parsed.problem = LineProblem::IdNotPlainDecimal;
        return parsed;
    }
    parsed.rule.id = *id;
    parsed.rule.target = line.substr(second + 1);
    return parsed;
}

const char *KindWord(bool for_user) {
    return for_user ? "user" : "group";
}

size_t FormatLine(char *buffer, size_t size, bool for_user, unsigned long id,
                  std::string_view target) {
    char id_text[kIdTextSize];
    FormatId(id, id_text);
    std::string_view parts[] = {KindWord(for_user), ":", id_text, ":", target};
    size_t length = 0;
    for (std::string_view part : parts)
        length += part.size();
    if (length < size) {
        char *out = buffer;
        for (std::string_view part : parts)
            out = std::copy(part.begin(), part.end(), out);
        *out = '\0';
    }
    return length;
}

std::string FormatLine(bool for_user, unsigned long id, std::string_view target) {
    std::string line(kIdTextSize + 6 + target.size(), '\0');
    line.resize(FormatLine(line.data(), line.size() + 1, for_user, id, target));
    return line;
}

} // namespace varn::rules
