/*
 * Prints results and errors for the command line and turns words and platform lists into the
 * program's own values. Error lines go to stderr and hand back the exit status to pass on; JSON
 * and tables go to stdout. The functions share no state here, and only the failure line reads the
 * library's last-error record.
 */
#include "cli.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "varncore.h"

namespace varncli {

// Call it before another library call can replace the last error it prints.
int Failure(const std::string &what) {
    std::fprintf(stderr, "varnftp: %s failed: error 0x%04X (%s:%d)\n", what.c_str(),
                 static_cast<unsigned>(VLIBCErrGet()), VLIBCErrorGetFile(),
                 VLIBCErrorGetLine());
    return kExitFailure;
}

int UsageError(const std::string &message) {
    std::fprintf(stderr, "varnftp: %s\n", message.c_str());
    return kExitUsage;
}

// Texts from the system (rule targets, paths, names) need not be UTF-8; JSON must be. Bytes
// that are not valid UTF-8 are printed as U+FFFD instead of making dump() throw.
void PrintJson(const nlohmann::json &doc) {
    std::cout << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

void PrintTable(const std::vector<std::string> &header,
                const std::vector<std::vector<std::string>> &rows) {
    std::vector<size_t> width(header.size());
    for (size_t i = 0; i < header.size(); ++i)
        width[i] = header[i].size();
    for (auto &row : rows)
        for (size_t i = 0; i < row.size() && i < width.size(); ++i)
            width[i] = std::max(width[i], row[i].size());
    auto print_row = [&](const std::vector<std::string> &row) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The last cell is not padded. In a column of width 6, a cell of 4 bytes gets 6 - 4 +
            // 2 = 4 spaces.
            if (i + 1 < row.size())
                line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        std::cout << line << "\n";
    };
    print_row(header);
    for (auto &row : rows)
        print_row(row);
}

// When the text is none of the words, `value` keeps what it held.
bool ParseSwitch(const std::string &text, bool &value) {
    std::string t = text;
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF.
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

// Copies the items and leaves the list itself unfreed; a null list gives an empty vector.
std::vector<std::string> ListItems(const void *platform_list) {
    std::vector<std::string> items;
    auto psl = static_cast<const VLIBSZLIST *>(platform_list);
    if (!psl)
        return items;
    for (int i = 0; i < psl->nCount; ++i)
        items.emplace_back(psl->ppszItem[i]);
    return items;
}

} // namespace varncli
