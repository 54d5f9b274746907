// The settings records over a settings file holding N other keys before theirs: reading and
// writing the FTP record, and writing the TFTP record.
//
// Each key of a record is its own platform call, and each key write its own locked
// read-modify-write with a durable replacement: the floors are those steps done alone, that
// is one read of the file's lines per key read and one read plus one durable replacement of
// a file of the same size per key written.
#include <cstring>

#include "bench.h"
#include "varnftp.h"

namespace varnbench {
namespace {

constexpr char kSettingsFile[] = "/etc/varninfo.conf";
constexpr char kServicesFile[] = "/etc/varn/services.conf";
constexpr char kIniFile[] = "/etc/opentftp.ini";

// The keys of the records as a configured appliance holds them, after N keys of others.
std::string SettingsText(long others) {
    std::vector<std::string> lines;
    lines.reserve(static_cast<size_t>(others) + 20);
    char line[64];
    for (long i = 0; i < others; ++i) {
        std::snprintf(line, sizeof line, "benchkey%06ld=\"value %06ld\"", i, i);
        lines.emplace_back(line);
    }
    for (const char *own :
         {"ftpport=\"21\"", "ftp_trans_ext_ip=\"no\"", "ftpflowcontrol=\"no\"",
          "ftpmaxuploadrate=\"0\"", "ftpmaxdownloadrate=\"0\"", "ftpanonymouslogin=\"no\"",
          "ftpanonymouschroot=\"yes\"", "ftpanonymousroot=\"/share/Public\"",
          "ftplowport=\"55536\"", "ftphighport=\"56559\"", "ftpsupportutf8=\"yes\"",
          "ftpmaxconnperip=\"10\"", "ftpxferlog=\"yes\"", "ftp_enable_fxp=\"no\"",
          "ftpUserChroot=\"yes\"", "userHomeEnable=\"yes\"", "pxebootloader=\"pxelinux.0\"",
          "tftpxferlog=\"no\"", "pxeenable=\"yes\""})
        lines.emplace_back(own);
    return JoinLines(lines);
}

constexpr char kServicesText[] = "ftpd=\"1\"\nftpd-ssl=\"2\"\ntftp=\"1\"\n";

// The record that SettingsText holds, so that writing it keeps the file's size.
TFTPCONF TftpRecord() {
    TFTPCONF conf{};
    conf.blEnabled = 1;
    conf.blPXEEnabled = 1;
    conf.blAllowWrite = 0;
    conf.blAllowAllClients = 0;
    std::strcpy(conf.szRootPath, "/share/tftp");
    std::strcpy(conf.szPXEBootLoader, "pxelinux.0");
    std::strcpy(conf.szClientFrom, "192.168.1.10");
    std::strcpy(conf.szClientTo, "192.168.1.20");
    conf.blXferLog = 0;
    conf.nTimeout = 3;
    return conf;
}

// Reads a whole file below the root into `content`; false when it cannot.
bool ReadAll(const std::string &path, std::string &content) {
    std::FILE *file = std::fopen(path.c_str(), "re");
    if (!file)
        return false;
    content.clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0)
        content.append(buf, n);
    bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

struct Files {
    std::string settings_path, services_path, ini_path;
    std::string settings, services;
};

Files Prepare(const Context &context) {
    return {RootPath(context, kSettingsFile), RootPath(context, kServicesFile),
            RootPath(context, kIniFile), SettingsText(context.size), kServicesText};
}

void Install(benchmark::State &state, const Files &files) {
    WriteFileOrSkip(state, files.settings_path, files.settings);
    WriteFileOrSkip(state, files.services_path, files.services);
    WatchReadsOf(files.settings_path);
}

void ConfGet(const Context &context) {
    const Files files = Prepare(context);
    Register(context, "op", "VARNFTPConfGet", [=](benchmark::State &state) {
        Install(state, files);
        FTPCONF conf{};
        SyscallCounts start = CurrentCounts();
        for (auto _ : state)
            if (VARNFTPConfGet(&conf) != 0 || conf.nHighPort != 56559)
                state.SkipWithError("VARNFTPConfGet failed");
        ReportCounts(state, start);
    });
    Register(context, "floor", "VARNFTPConfGet", [=](benchmark::State &state) {
        Install(state, files);
        SyscallCounts start = CurrentCounts();
        for (auto _ : state) {
            bool ok = true;
            for (int key = 0; key < 15; ++key)
                ok = ReadLines(kSettingsFile) > 0 && ok;
            for (int service = 0; service < 2; ++service)
                ok = ReadLines(kServicesFile) > 0 && ok;
            if (!ok)
                state.SkipWithError("a step of the floor failed");
        }
        ReportCounts(state, start);
    });
}

void ConfSet(const Context &context) {
    const Files files = Prepare(context);
    Register(context, "op", "VARNFTPConfSet", [=](benchmark::State &state) {
        Install(state, files);
        FTPCONF conf{};
        if (VARNFTPConfGet(&conf) != 0 || !conf.blUserChroot)
            state.SkipWithError("VARNFTPConfGet failed");
        SyscallCounts start = CurrentCounts();
        for (auto _ : state)
            if (VARNFTPConfSet(&conf) != 0)
                state.SkipWithError("VARNFTPConfSet failed");
        ReportCounts(state, start);
        std::string after;
        if (!ReadAll(files.settings_path, after) || after != files.settings)
            state.SkipWithError("VARNFTPConfSet changed the settings file");
    });
    Register(context, "floor", "VARNFTPConfSet", [=](benchmark::State &state) {
        Install(state, files);
        SyscallCounts start = CurrentCounts();
        for (auto _ : state) {
            // The check of "userHomeEnable", then fifteen key writes.
            bool ok = ReadLines(kSettingsFile) > 0;
            for (int key = 0; key < 15; ++key)
                ok = ReadLines(kSettingsFile) > 0 &&
                     DurableReplace(files.settings_path, files.settings) && ok;
            if (!ok)
                state.SkipWithError("a step of the floor failed");
        }
        ReportCounts(state, start);
    });
}

void TftpConfSet(const Context &context) {
    const Files files = Prepare(context);
    const TFTPCONF conf = TftpRecord();
    Register(context, "op", "VARNTFTPConfSet", [=](benchmark::State &state) {
        Install(state, files);
        SyscallCounts start = CurrentCounts();
        for (auto _ : state)
            if (VARNTFTPConfSet(&conf) != 0)
                state.SkipWithError("VARNTFTPConfSet failed");
        ReportCounts(state, start);
        std::string after;
        if (!ReadAll(files.settings_path, after) || after != files.settings)
            state.SkipWithError("VARNTFTPConfSet changed the settings file");
    });
    Register(context, "floor", "VARNTFTPConfSet", [=](benchmark::State &state) {
        Install(state, files);
        std::string ini;
        if (VARNTFTPConfSet(&conf) != 0 || !ReadAll(files.ini_path, ini))
            state.SkipWithError("VARNTFTPConfSet failed");
        SyscallCounts start = CurrentCounts();
        for (auto _ : state) {
            // Three settings keys, the run key, the INI file.
            bool ok = true;
            for (int key = 0; key < 3; ++key)
                ok = ReadLines(kSettingsFile) > 0 &&
                     DurableReplace(files.settings_path, files.settings) && ok;
            ok = ReadLines(kServicesFile) > 0 &&
                 DurableReplace(files.services_path, files.services) && ok;
            ok = DurableReplace(files.ini_path, ini) && ok;
            if (!ok)
                state.SkipWithError("a step of the floor failed");
        }
        ReportCounts(state, start);
    });
}

} // namespace

void RegisterSettingsBenchmarks(const Context &context) {
    ConfGet(context);
    ConfSet(context);
    TftpConfSet(context);
}

} // namespace varnbench
