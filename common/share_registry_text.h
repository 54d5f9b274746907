// The text of the share registry /etc/varn/shares.conf: an INI file with one section per
// share (common/ini_line.h gives the rules of its lines).
//
//     [public]
//     path=/share/public
//     deny=guest
//     read=ftp, backup
//     write=clerk
//
// A section named twice is one share: for each key the first value in the file wins, as in
// the platform's INI reader. Keys other than these four are ignored. Read by the platform's
// share lookups and by the command that edits the registry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varn {

struct ShareEntry {
    std::string name;
    std::string path;
    std::string deny; // account lists: names separated by ',', blanks around each ignored
    std::string read;
    std::string write;
};

// The shares of the text, one per name, in order of first appearance.
std::vector<ShareEntry> ParseShareRegistry(std::string_view content);

// The names of an account list, blanks around each removed, empty ones kept.
std::vector<std::string_view> AccountListNames(std::string_view list);

} // namespace varn
