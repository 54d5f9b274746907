#include "rules/share_registry.h"

#include <cerrno>

#include "common/durable_file.h"
#include "common/share_registry_text.h"
#include "varncore.h"
#include "varnsdk.h"

namespace varn::rules {
namespace {

constexpr char kRegistryFile[] = "/etc/varn/shares.conf";

// Whether VARNSHARE's fields hold the entry whole, as VARNShareGet requires of it.
bool FitsRecord(const ShareEntry &share) {
    return share.name.size() < sizeof(VARNSHARE::szName) &&
           share.path.size() < sizeof(VARNSHARE::szPath) &&
           share.path.find('\0') == std::string::npos;
}

} // namespace

std::optional<ShareRegistry> ShareRegistry::Read() {
    char path[VARN_PATH_MAX];
    if (!VLIBCRootPath(kRegistryFile, path, sizeof path))
        return std::nullopt;
    // A file that does not exist is an empty registry; every other failure is VARNShareGet's
    // to tell, as it reads the file the same way.
    std::string content;
    ReadResult read = ReadWholeFile(path, content);
    if (read != ReadResult::Ok && !(read == ReadResult::Missing && errno == ENOENT))
        return std::nullopt;
    ShareRegistry registry;
    for (ShareEntry &share : ParseShareRegistry(content)) {
        std::optional<std::string> folder;
        if (FitsRecord(share))
            folder = std::move(share.path);
        registry.folders_.try_emplace(std::move(share.name), std::move(folder));
    }
    return registry;
}

ShareRegistry::Answer ShareRegistry::Find(std::string_view name, std::string &folder) const {
    auto it = folders_.find(std::string(name));
    if (it == folders_.end())
        return Answer::NoSuchShare;
    if (!it->second)
        return Answer::AskPlatform;
    folder = *it->second;
    return Answer::Folder;
}

} // namespace varn::rules
