// The settings file reader and writer, and the FTP record read from it.
//
// Input: a key choice byte, a buffer size byte, the value to write (up to a NUL), then the
// content of /etc/varninfo.conf. Checked: reads stay within their buffers and terminate them;
// a write of a value the writer accepts reads back as exactly that value, leaves every other
// line byte for byte, and changes nothing when refused; the FTP record reader always leaves a
// terminated record.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "varncore.h"
#include "varnftp.h"

namespace {

constexpr char kFile[] = "/etc/varninfo.conf";

// The lines of a text that do not carry `key`'s first line, as the writer must keep them.
std::vector<std::string> OtherLines(const std::string &content, const std::string &key,
                                    bool &found) {
    std::vector<std::string> lines;
    found = false;
    size_t offset = 0;
    while (offset < content.size()) {
        size_t nl = content.find('\n', offset);
        size_t end = nl == std::string::npos ? content.size() : nl + 1;
        std::string line = content.substr(offset, end - offset);
        offset = end;
        std::string bare = line;
        while (!bare.empty() && (bare.back() == '\n'))
            bare.pop_back();
        size_t start = bare.find_first_not_of(" \t");
        bool is_key = start != std::string::npos && bare.compare(start, key.size(), key) == 0 &&
                      bare.size() > start + key.size() && bare[start + key.size()] == '=';
        if (is_key && !found) {
            found = true;
            continue;
        }
        if (!line.empty() && line.back() != '\n')
            line += '\n'; // the writer ends a last line before it appends
        lines.push_back(line);
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *const kKeys[] = {"ftpport",    "ftpanonymousroot", "ftp_use_utf8", "a",
                                        "ftptimeout", "pxebootloader",    "x.y-z_1"};
    varnfuzz::Input in(data, size);
    std::string key = kKeys[in.Byte() % 7];
    int cb = in.Byte() % 64 + 1;
    std::string value = in.Text();
    std::string content(in.Rest());
    varnfuzz::WriteFile(kFile, content);

    // Reading one key into a heap buffer of exactly cb bytes.
    std::vector<char> buf(static_cast<size_t>(cb), '\x7f');
    int n = VLIBCFileGetKeyValue(kFile, key.c_str(), buf.data(), cb, 0);
    if (n < -1 || n > cb - 1)
        varnfuzz::Fail("read length outside the buffer", key);
    if (n >= 0 && (buf[static_cast<size_t>(n)] != '\0'))
        varnfuzz::Fail("read value not terminated at its length", key);
    VLIBCFileCheckKeyValue(kFile, key.c_str(), "yes", 0);

    FTPCONF conf;
    std::memset(&conf, 0x7f, sizeof conf);
    if (VARNFTPConfGet(&conf) == 0) {
        if (!std::memchr(conf.szPort, '\0', sizeof conf.szPort) ||
            !std::memchr(conf.szAnonymousRoot, '\0', sizeof conf.szAnonymousRoot))
            varnfuzz::Fail("FTP record text not terminated");
        if (conf.szPort[0] == '\0')
            varnfuzz::Fail("an empty port was not made 21");
    }

    // Writing the key.
    bool had_key = false;
    std::vector<std::string> others = OtherLines(content, key, had_key);
    int written = VLIBCFileSetKeyValue(kFile, key.c_str(), value.c_str(), "%s=\"%s\"\n");
    std::string after = varnfuzz::ReadFile(kFile);
    if (written != 0) {
        if (after != content)
            varnfuzz::Fail("a refused write changed the file", value);
        bool unsafe = false;
        for (unsigned char c : value)
            unsafe |= c == '"' || c < 0x20 || c == 0x7f;
        if (!unsafe)
            varnfuzz::Fail("a plain value was refused", value);
        return 0;
    }
    std::vector<char> back(value.size() + 2);
    int m = VLIBCFileGetKeyValue(kFile, key.c_str(), back.data(), static_cast<int>(back.size()), 0);
    if (m != static_cast<int>(value.size()) || value != back.data())
        varnfuzz::Fail("the written value does not read back", value);
    bool has_key = false;
    std::vector<std::string> others_after = OtherLines(after, key, has_key);
    if (!has_key || others_after != others)
        varnfuzz::Fail("the write changed other lines", key);
    return 0;
}
