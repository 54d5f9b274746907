// The INI reader and the TFTP configuration read from it and written back.
//
// Input: a section and a key (each up to a NUL), then the content of /etc/opentftp.ini.
// Checked: reads terminate their buffers; a TFTP record read from any file is terminated in
// every text field; a record the setter accepts, written and read back, is the same record.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "varncore.h"
#include "varnftp.h"

namespace {

bool Terminated(const char *field, size_t size) {
    return std::memchr(field, '\0', size);
}

// A value at the end of its line loses trailing blanks when it is read. A field that was cut
// to its size on the way in can end in one, which the file cannot carry: compare without them.
std::string TrimEnd(const char *text) {
    std::string s(text);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

bool Same(const TFTPCONF &a, const TFTPCONF &b) {
    return a.blPXEEnabled == b.blPXEEnabled && a.blAllowWrite == b.blAllowWrite &&
           a.blAllowAllClients == b.blAllowAllClients && a.blXferLog == b.blXferLog &&
           a.nTimeout == b.nTimeout && TrimEnd(a.szRootPath) == TrimEnd(b.szRootPath) &&
           std::strcmp(a.szPXEBootLoader, b.szPXEBootLoader) == 0 &&
           std::strcmp(a.szClientFrom, b.szClientFrom) == 0 &&
           TrimEnd(a.szClientTo) == TrimEnd(b.szClientTo);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    varnfuzz::Root();
    varnfuzz::Input in(data, size);
    std::string section = in.Text();
    std::string key = in.Text();
    std::string content(in.Rest());
    varnfuzz::WriteFile("/etc/opentftp.ini", content);
    varnfuzz::WriteFile("/etc/varninfo.conf", "pxebootloader=\"pxelinux.0\"\npxeenable=\"yes\"\n");

    std::vector<char> buf(4096, '\x7f');
    if (VLIBCFileGetSectionValue("/etc/opentftp.ini", section.c_str(), key.c_str(), buf.data(),
                                 4096) == 0 &&
        !std::memchr(buf.data(), '\0', buf.size()))
        varnfuzz::Fail("section value not terminated", key);

    TFTPCONF conf;
    std::memset(&conf, 0x7f, sizeof conf);
    if (VARNTFTPConfGet(&conf) != 0)
        return 0;
    if (!Terminated(conf.szRootPath, sizeof conf.szRootPath) ||
        !Terminated(conf.szPXEBootLoader, sizeof conf.szPXEBootLoader) ||
        !Terminated(conf.szClientFrom, sizeof conf.szClientFrom) ||
        !Terminated(conf.szClientTo, sizeof conf.szClientTo))
        varnfuzz::Fail("TFTP record text not terminated");

    // What was read, written back, reads back the same.
    if (VARNTFTPConfSet(&conf) != 0)
        return 0;
    TFTPCONF again;
    std::memset(&again, 0, sizeof again);
    if (VARNTFTPConfGet(&again) != 0)
        varnfuzz::Fail("a written TFTP configuration does not read back");
    if (!Same(conf, again))
        varnfuzz::Fail("TFTP configuration changed on the way through the file", content);
    return 0;
}
