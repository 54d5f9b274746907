#include "rules/rule_line.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace varn::rules {

bool IsUserKind(std::string_view kind) {
    return kind == "user";
}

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
    // One pass over the kind and the id; the target is the rest. Every reader of the rule file
    // parses every line with this, so it reads each character once.
    ParsedLine parsed;
    const char *const begin = line.data();
    const char *const end = begin + line.size();
    const char *first = static_cast<const char *>(std::memchr(begin, ':', line.size()));
    if (first == nullptr) {
        parsed.problem = LineProblem::TooFewFields;
        return parsed;
    }
    unsigned long long id = 0;
    bool plain = true;
    const char *p = first + 1;
    for (; p != end && *p != ':'; ++p) {
        unsigned digit = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
        if (digit > 9 || (id = id * 10 + digit) > kMaxId)
            plain = false;
    }
    if (p == end) {
        parsed.problem = LineProblem::TooFewFields;
        return parsed;
    }
    if (!plain) {
        parsed.problem = LineProblem::IdNotPlainDecimal;
        return parsed;
    }
    parsed.rule.for_user = IsUserKind(std::string_view(begin, static_cast<size_t>(first - begin)));
    parsed.rule.id = static_cast<unsigned long>(id);
    parsed.rule.target = std::string_view(p + 1, static_cast<size_t>(end - p - 1));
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
