// Tables, lines and JSON on stdout; notes on stderr.
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "cli.h"
#include "varncore.h"

namespace varncli {
namespace {

// Appends one byte as a backslash, an x and two lower-case hex digits, so 0x1b becomes \x1b. The
// parameter is unsigned because a negative char would widen to more than two digits.
void AppendEscaped(std::string &out, unsigned char byte) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 when there is none
// (a stray continuation byte, a cut or overlong sequence, a surrogate).
size_t Utf8Length(std::string_view text) {
    // The caller must pass at least one byte, since byte(0) is read before any length check. The
    // cast makes bytes from 0x80 up compare as 128 to 255.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    // 0xc0 and 0xc1 are left out because they could start nothing but overlong forms, and 0xf5 and
    // up because they would pass U+10FFFF.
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
    // The second byte has a narrower range after these four leads: ed a0 80 would be the surrogate
    // U+D800, and f4 90 would start beyond U+10FFFF.
    if ((lead == 0xe0 && byte(1) < 0xa0) || (lead == 0xed && byte(1) > 0x9f) ||
        (lead == 0xf0 && byte(1) < 0x90) || (lead == 0xf4 && byte(1) > 0x8f))
        return 0;
    return length;
}

} // namespace

// Backslashes in the input pass unchanged, so the result is for reading and cannot be turned back
// into the original bytes.
std::string Shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto lead = static_cast<unsigned char>(text[0]);
        size_t length = Utf8Length(text);
        // A malformed sequence costs one byte, and scanning resumes at the next: c3 28 comes out
        // as \xc3 followed by the parenthesis.
        if (length == 0 || lead < 0x20 || lead == 0x7f) {
            AppendEscaped(out, lead);
            length = 1;
        } else if (length == 2 && lead == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0) {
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

std::string Quoted(std::string_view text) {
    return "'" + Shown(text) + "'";
}

void PrintJson(const nlohmann::json &doc) {
    std::cout << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// Cells are escaped before they are measured, so the widths match what is printed. The header is
// printed as given.
void PrintTable(const std::vector<std::string> &header,
                const std::vector<std::vector<std::string>> &rows) {
    std::vector<std::vector<std::string>> cells{header};
    cells.reserve(rows.size() + 1);
    for (const auto &row : rows) {
        std::vector<std::string> shown;
        for (const auto &cell : row)
            shown.push_back(Shown(cell));
        cells.push_back(std::move(shown));
    }
    std::vector<size_t> width(header.size());
    for (const auto &row : cells)
        for (size_t i = 0; i < row.size() && i < width.size(); ++i)
            width[i] = std::max(width[i], row[i].size());
    for (const auto &row : cells) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The last cell gets no padding, which avoids trailing blanks. The subtraction cannot
            // wrap, as width[i] is the column's maximum: with width 5, "ab" is followed by 5 - 2 +
            // 2 = 5 blanks.
            if (i + 1 < row.size() && i < width.size())
                line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        std::cout << line << "\n";
    }
}

// Silent in JSON mode, so that stdout holds nothing but the document. The line is not escaped
// here, unlike in Note: callers pass foreign text through Shown or Quoted first.
void Say(const Context &ctx, const std::string &line) {
    if (!ctx.json)
        std::cout << line << "\n";
}

void Note(const Context &ctx, const std::string &line) {
    // After what stdout holds so far, where both go to one terminal or file.
    std::cout.flush();
    if (!ctx.json)
        std::cerr << "varnftp: " << ctx.command << ": " << Shown(line) << "\n";
}

// Copies each string, so the result does not depend on the list's lifetime. A null list gives no
// items.
std::vector<std::string> ListItems(const void *platform_list) {
    std::vector<std::string> items;
    auto psl = static_cast<const VLIBSZLIST *>(platform_list);
    if (!psl)
        return items;
    for (int i = 0; i < psl->nCount; ++i)
        items.emplace_back(psl->ppszItem[i]);
    return items;
}

// Ignores case, so "ON" counts as "on". For any other word it returns false and leaves `value` as
// it was.
bool ParseSwitch(const std::string &text, bool &value) {
    std::string t = text;
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t == "on" || t == "yes" || t == "1" || t == "true") {
        value = true;
        return true;
    }
    if (t == "off" || t == "no" || t == "0" || t == "false") {
        value = false;
        return true;
    }
    return false;
}

} // namespace varncli
