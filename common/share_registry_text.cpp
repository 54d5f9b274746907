/*
 * Parses the registry in one pass over its lines, then builds the result. Each share name gets a
 * slot on its first header, and later headers of that name lead back to it, so repeated sections
 * merge. Keys go to the slot of the section being read, and keys outside a usable section are
 * dropped.
 */
#include "common/share_registry_text.h"

#include <optional>
#include <unordered_map>

#include "common/ini_line.h"

namespace varn {
namespace {

struct Pending {
    std::optional<std::string> path, deny, read, write;
};

// An empty value also fills the slot, so a later value for that key is still ignored.
void SetFirst(std::optional<std::string> &slot, std::string_view value) {
    if (!slot)
        slot.emplace(value);
}

} // namespace

std::vector<ShareEntry> ParseShareRegistry(std::string_view content) {
    std::vector<std::string> names;
    std::vector<Pending> pending;
    std::unordered_map<std::string, size_t> index;
    Pending *current = nullptr;

    while (!content.empty()) {
        size_t end = content.find('\n');
        IniLine line = ClassifyIniLine(content.substr(0, end));
        // A last line without a line feed takes all that remains, which ends the loop.
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (line.kind == IniLineKind::Section || line.kind == IniLineKind::BrokenSection) {
            // A broken header ends the section before it, so that its keys cannot land in
            // another share.
            current = nullptr;
            if (line.kind == IniLineKind::BrokenSection || line.name.empty())
                continue;
            std::string name(line.name);
            // The map holds positions in names and pending, which grow together and so must stay
            // the same length.
            auto [it, added] = index.try_emplace(name, names.size());
            if (added) {
                names.push_back(name);
                pending.emplace_back();
            }
            // Taken after emplace_back, which may move the elements and leave an older pointer
            // dangling.
            current = &pending[it->second];
            continue;
        }
        if (!current || line.kind != IniLineKind::KeyValue)
            continue;
        if (line.key == "path")
            SetFirst(current->path, line.value);
        else if (line.key == "deny")
            SetFirst(current->deny, line.value);
        else if (line.key == "read")
            SetFirst(current->read, line.value);
        else if (line.key == "write")
            SetFirst(current->write, line.value);
    }

    std::vector<ShareEntry> shares;
    shares.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        Pending &p = pending[i];
        shares.push_back(ShareEntry{std::move(names[i]), p.path.value_or(""), p.deny.value_or(""),
                                    p.read.value_or(""), p.write.value_or("")});
    }
    return shares;
}

// The list "a,,b" gives "a", "" and "b", and an empty list gives one empty name. The results are
// views, so the list's text must outlive them.
std::vector<std::string_view> AccountListNames(std::string_view list) {
    std::vector<std::string_view> names;
    while (true) {
        size_t comma = list.find(',');
        names.push_back(TrimIniBlanks(list.substr(0, comma)));
        if (comma == std::string_view::npos)
            return names;
        list.remove_prefix(comma + 1);
    }
}

} // namespace varn
