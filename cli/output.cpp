// Tables, lines and JSON on stdout; notes on stderr.
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "cli.h"
#include "varncore.h"

namespace varncli {

std::string Quoted(std::string_view text) {
    return "'" + Shown(text) + "'";
}

void PrintJson(const nlohmann::json &doc) {
    std::cout << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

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
            if (i + 1 < row.size() && i < width.size())
                line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        std::cout << line << "\n";
    }
}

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

std::vector<std::string> ListItems(const void *platform_list) {
    std::vector<std::string> items;
    auto psl = static_cast<const VLIBSZLIST *>(platform_list);
    if (!psl)
        return items;
    for (int i = 0; i < psl->nCount; ++i)
        items.emplace_back(psl->ppszItem[i]);
    return items;
}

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
