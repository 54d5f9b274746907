// The share registry /etc/varn/shares.conf: an INI file with one section per share.
//
//     [public]
//     path=/share/public
//     deny=guest
//     read=ftp, backup
//     write=clerk
//
// Blanks around section names, keys and values are ignored, as are blank lines, comment
// lines (';' or '#') and lines that are neither a section header nor key=value. A section
// named twice is one share: for each key the first value in the file wins, as in the
// platform's INI reader.
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <unordered_map>

#include "platform/internal/diag.h"
#include "common/unique_fd.h"
#include "sdk/sdk_internal.h"
#include "varncore.h"
#include "varnsdk.h"

namespace varnsdk {
namespace {

constexpr char kRegistryPath[] = "/etc/varn/shares.conf";

std::string_view Trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Reads the whole file. 0 with `content` filled, 1 when the file does not exist, -1 with the
// last error set.
int ReadRegistry(std::string &content, const char *module) {
    char path[VARN_PATH_MAX];
    if (!VLIBCRootPath(kRegistryPath, path, sizeof path)) {
        VLIBCErrSetEx(ERR_SUBCALL, module, __LINE__);
        return -1;
    }
    varn::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return 1;
        VARN_LOG("%s:%d open(%s) failed err=[%d]\n", module, __LINE__, path, errno);
        VLIBCErrSetEx(ERR_OPEN, module, __LINE__);
        return -1;
    }
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            VARN_LOG("%s:%d read(%s) failed err=[%d]\n", module, __LINE__, path, errno);
            VLIBCErrSetEx(ERR_READ, module, __LINE__);
            return -1;
        }
        if (n == 0)
            return 0;
        content.append(chunk, static_cast<size_t>(n));
    }
}

struct Pending {
    std::optional<std::string> path, deny, read, write;
};

void SetFirst(std::optional<std::string> &slot, std::string_view value) {
    if (!slot)
        slot.emplace(value);
}

} // namespace

int LoadShareRegistry(std::vector<ShareEntry> &shares, const char *module) {
    std::string content;
    int status = ReadRegistry(content, module);
    if (status < 0)
        return -1;
    if (status > 0)
        return 0;

    std::vector<std::string> names;
    std::vector<Pending> pending;
    std::unordered_map<std::string, size_t> index;
    Pending *current = nullptr;

    std::string_view rest(content);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = Trim(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // A broken header ends the section before it, so that its keys cannot land in
            // another share.
            current = nullptr;
            if (line.back() != ']')
                continue;
            std::string name(Trim(line.substr(1, line.size() - 2)));
            if (name.empty())
                continue;
            auto [it, added] = index.try_emplace(name, names.size());
            if (added) {
                names.push_back(name);
                pending.emplace_back();
            }
            current = &pending[it->second];
            continue;
        }
        size_t eq = line.find('=');
        if (!current || eq == std::string_view::npos)
            continue;
        std::string_view key = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        if (key == "path")
            SetFirst(current->path, value);
        else if (key == "deny")
            SetFirst(current->deny, value);
        else if (key == "read")
            SetFirst(current->read, value);
        else if (key == "write")
            SetFirst(current->write, value);
    }

    shares.clear();
    shares.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        Pending &p = pending[i];
        shares.push_back(ShareEntry{std::move(names[i]), p.path.value_or(""), p.deny.value_or(""),
                                    p.read.value_or(""), p.write.value_or("")});
    }
    return 0;
}

const ShareEntry *FindShare(const std::vector<ShareEntry> &shares, std::string_view name) {
    for (const ShareEntry &share : shares)
        if (share.name == name)
            return &share;
    return nullptr;
}

bool AccountListHas(std::string_view list, std::string_view account) {
    while (true) {
        size_t comma = list.find(',');
        if (Trim(list.substr(0, comma)) == account)
            return !account.empty();
        if (comma == std::string_view::npos)
            return false;
        list.remove_prefix(comma + 1);
    }
}

} // namespace varnsdk
