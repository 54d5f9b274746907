// The share registry read once, for a caller that resolves the targets of many rules (the
// command's reports over every account and rule): each share is found in memory where
// VARNShareGet reads and parses the whole registry again at every call. A login and the
// library's functions resolve one target and ask VARNShareGet, as documented.
//
// The registry answers only what VARNShareGet would answer the same way: a share's folder, or
// that no share has the name. Where VARNShareGet would fail otherwise (a name or folder too
// long for its record), and for every share when the registry could not be read, the caller
// asks VARNShareGet, which fails as it always did and leaves the last error that says why.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace varn::rules {

class ShareRegistry {
public:
    // Reads /etc/varn/shares.conf (below the system root). Nothing when it cannot be read.
    static std::optional<ShareRegistry> Read();

    enum class Answer {
        Folder,      // `folder` holds the share's folder, as the record would
        NoSuchShare, // VARNShareGet would set ERR_NO_SUCH_SHARE
        AskPlatform, // the record could not hold the entry: VARNShareGet tells
    };
    Answer Find(std::string_view name, std::string &folder) const;

private:
    // By name, the first section of each; none for an entry VARNShareGet could not return.
    std::unordered_map<std::string, std::optional<std::string>> folders_;
};

} // namespace varn::rules
