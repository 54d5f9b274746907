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

// Bytes that are not valid UTF-8 come out as the replacement character; with the default handler
// dump would throw on them.
void PrintJson(const nlohmann::json &doc) {
    std::cout << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

void PrintTable(const std::vector<std::string> &header,
                const std::vector<std::vector<std::string>> &rows) {
    Table table(header);
    for (const auto &row : rows)
        table.Add(row);
    table.Print();
}

// The header fixes the number of columns. width_ needs its size before Keep runs, which widens
// existing columns but adds none.
Table::Table(std::vector<std::string> header) : width_(header.size()) {
    // The header is printed as it is, not shown.
    Keep(header);
}

void Table::Add(const std::vector<std::string> &row) {
    std::vector<std::string> shown;
    shown.reserve(row.size());
    for (const auto &cell : row)
        shown.push_back(Shown(cell));
    Keep(shown);
}

// Packs a row into the last text block, each cell ended by a NUL and the row by a newline, and
// widens the columns. Cells must hold neither byte, as Print splits on them. The cells ab and c
// take 3 + 2 + 1 = 6 bytes.
void Table::Keep(const std::vector<std::string> &cells) {
    size_t size = 1;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i < width_.size())
            width_[i] = std::max(width_[i], cells[i].size());
        size += cells[i].size() + 1;
    }
    // A block is not filled past its reserved capacity, so adding a row does not move the text
    // already stored. A row larger than kBlockSize gets a block of its own size.
    if (blocks_.empty() || blocks_.back().size() + size > blocks_.back().capacity()) {
        blocks_.emplace_back();
        blocks_.back().reserve(std::max(kBlockSize, size));
    }
    std::string &block = blocks_.back();
    for (const std::string &cell : cells) {
        block += cell;
        block += '\0';
    }
    block += '\n';
}

// Runs after the last Add, since only then are the column widths final. A cell of 2 bytes in a
// column 5 wide gets 5 - 2 + 2 = 5 spaces.
void Table::Print() const {
    for (const std::string &block : blocks_) {
        std::string_view rest(block);
        while (!rest.empty()) {
            const size_t row_end = rest.find('\n');
            std::string_view row = rest.substr(0, row_end);
            rest.remove_prefix(row_end + 1);
            std::string line;
            for (size_t i = 0; !row.empty(); ++i) {
                const size_t cell_end = row.find('\0');
                std::string_view cell = row.substr(0, cell_end);
                row.remove_prefix(cell_end + 1);
                line += cell;
                // Every cell but a row's last is padded to its column's width.
                if (!row.empty() && i < width_.size())
                    line += std::string(width_[i] - cell.size() + 2, ' ');
            }
            std::cout << line << "\n";
        }
    }
}

namespace {

// `text` with every line after the first indented by `indent` spaces.
std::string Indented(const std::string &text, size_t indent) {
    // Suits dumped JSON: newlines inside strings are escaped there, so each newline met is layout
    // and no value changes.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\n')
            out.append(indent, ' ');
    }
    return out;
}

std::string Dumped(const nlohmann::json &value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// Writes the object piece by piece, so the whole document need not be held in memory. The
// destructor closes the brace, so an array begun must be ended before the object goes out of
// scope.
JsonObjectStream::JsonObjectStream() {
    std::cout << "{";
}

JsonObjectStream::~JsonObjectStream() {
    std::cout << (first_member_ ? "}\n" : "\n}\n");
}

void JsonObjectStream::Name(const std::string &name) {
    std::cout << (first_member_ ? "\n  " : ",\n  ") << Dumped(nlohmann::json(name)) << ": ";
    first_member_ = false;
}

void JsonObjectStream::Member(const std::string &name, const nlohmann::json &value) {
    Name(name);
    std::cout << Indented(Dumped(value), 2);
}

void JsonObjectStream::BeginArray(const std::string &name) {
    Name(name);
    std::cout << "[";
    first_element_ = true;
}

void JsonObjectStream::Element(const nlohmann::json &value) {
    std::cout << (first_element_ ? "\n    " : ",\n    ") << Indented(Dumped(value), 4);
    first_element_ = false;
}

void JsonObjectStream::EndArray() {
    std::cout << (first_element_ ? "]" : "\n  ]");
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

// Copies the items, so the result does not depend on the platform's list; a null list gives no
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

// Ignores case. On any other text it returns false and leaves value as it was.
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
