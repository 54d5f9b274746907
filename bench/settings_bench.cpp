// The settings records over a settings file holding N other keys before theirs: reading the
// FTP record, writing it unchanged and changed, and writing the TFTP record unchanged.
//
// Each key of a record is its own platform call, and each key write its own locked
// read-modify-write: the floors count one read of the file per key read and per key written.
// A key write that changes the file needs one durable replacement; one that finds its line
// as it would write it needs only the file synced.
#include <cstring>

#include "bench.h"
#include "varnftp.h"

namespace varnbench {
namespace {

constexpr char kSettingsFile[] = "/etc/varninfo.conf";
constexpr char kServicesFile[] = "/etc/varn/services.conf";
constexpr char kIniFile[] = "/etc/opentftp.ini";
constexpr char kServicesText[] = "ftpd=\"1\"\nftpd-ssl=\"2\"\ntftp=\"1\"\n";
constexpr int kFtpKeys = 15;

// The FTP record and the text of its fifteen keys, in the order they are written.
struct FtpSettings {
    FTPCONF conf{};
    std::vector<std::string> lines;
};

// The record as a configured appliance holds it; `other` changes every key but
// "ftpUserChroot" (kept on, so that the write checks "userHomeEnable" each time).
FtpSettings Ftp(bool other) {
    FtpSettings s;
    FTPCONF &c = s.conf;
    std::strcpy(c.szPort, other ? "2121" : "21");
    std::strcpy(c.szAnonymousRoot, other ? "/share/Other" : "/share/Public");
    c.blTransExtIP = other;
    c.blFlowControl = other;
    c.nMaxUploadRate = other ? 100 : 0;
    c.nMaxDownloadRate = other ? 200 : 0;
    c.blAnonymousLogin = other;
    c.blAnonymousChroot = !other;
    c.nLowPort = other ? 50000 : 55536;
    c.nHighPort = other ? 51000 : 56559;
    c.blSupportUTF8 = !other;
    c.nMaxConnPerIP = other ? 5 : 10;
    c.blXferLog = !other;
    c.blEnableFXP = other;
    c.blUserChroot = 1;
    auto yes = [](int on) { return on ? "yes" : "no"; };
    s.lines = {"ftpport=\"" + std::string(c.szPort) + "\"",
               "ftp_trans_ext_ip=\"" + std::string(yes(c.blTransExtIP)) + "\"",
               "ftpflowcontrol=\"" + std::string(yes(c.blFlowControl)) + "\"",
               "ftpmaxuploadrate=\"" + std::to_string(c.nMaxUploadRate) + "\"",
               "ftpmaxdownloadrate=\"" + std::to_string(c.nMaxDownloadRate) + "\"",
               "ftpanonymouslogin=\"" + std::string(yes(c.blAnonymousLogin)) + "\"",
               "ftpanonymouschroot=\"" + std::string(yes(c.blAnonymousChroot)) + "\"",
               "ftpanonymousroot=\"" + std::string(c.szAnonymousRoot) + "\"",
               "ftplowport=\"" + std::to_string(c.nLowPort) + "\"",
               "ftphighport=\"" + std::to_string(c.nHighPort) + "\"",
               "ftpsupportutf8=\"" + std::string(yes(c.blSupportUTF8)) + "\"",
               "ftpmaxconnperip=\"" + std::to_string(c.nMaxConnPerIP) + "\"",
               "ftpxferlog=\"" + std::string(yes(c.blXferLog)) + "\"",
               "ftp_enable_fxp=\"" + std::string(yes(c.blEnableFXP)) + "\"",
               "ftpUserChroot=\"yes\""};
    return s;
}

// N keys of others, then the FTP record's, then the rest of the records' keys.
std::string SettingsText(long others, const FtpSettings &ftp) {
    std::vector<std::string> lines;
    lines.reserve(static_cast<size_t>(others) + 20);
    char line[64];
    for (long i = 0; i < others; ++i) {
        std::snprintf(line, sizeof line, "benchkey%06ld=\"value %06ld\"", i, i);
        lines.emplace_back(line);
    }
    lines.insert(lines.end(), ftp.lines.begin(), ftp.lines.end());
    for (const char *own : {"userHomeEnable=\"yes\"", "pxebootloader=\"pxelinux.0\"",
                            "tftpxferlog=\"no\"", "pxeenable=\"yes\""})
        lines.emplace_back(own);
    return JoinLines(lines);
}

// The record that SettingsText holds, so that writing it changes no key.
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

struct Files {
    std::string settings_path, services_path, ini_path;
    std::string settings, other_settings, ini;
    std::vector<char> buffer;
    bool flip = false; // which record VARNFTPConfSet.changed writes next
};

std::shared_ptr<Files> NewFiles(const Context &context) {
    auto f = std::make_shared<Files>();
    f->settings_path = RootPath(context, kSettingsFile);
    f->services_path = RootPath(context, kServicesFile);
    f->ini_path = RootPath(context, kIniFile);
    return f;
}

std::string Install(const Context &context, Files &f) {
    f.settings = SettingsText(context.size, Ftp(false));
    f.other_settings = SettingsText(context.size, Ftp(true));
    f.flip = false;
    std::string error = WriteFile(f.settings_path, f.settings);
    return error.empty() ? WriteFile(f.services_path, kServicesText) : error;
}

// The settings file still as it was installed.
std::string Unchanged(Files &f) {
    std::string now;
    if (!ReadAll(f.settings_path, now) || now != f.settings)
        return "the settings file changed";
    return {};
}

// Reads of the settings file: raw (physical) or as lines (contract).
bool ReadSettings(Files &f, Kind kind, int times) {
    bool ok = true;
    for (int i = 0; i < times; ++i)
        ok = (kind == Kind::kPhysical ? RawRead(f.settings_path, f.buffer) > 0
                                      : ReadLines(kSettingsFile) > 0) &&
             ok;
    return ok;
}

void ConfGet(const Context &context, std::vector<Case> &cases) {
    auto f = NewFiles(context);
    Case c;
    c.name = "VARNFTPConfGet";
    c.watched = f->settings_path;
    c.prepare = [=] { return Install(context, *f); };
    c.op = [=](Result &) {
        FTPCONF conf{};
        return VARNFTPConfGet(&conf) == 0 && conf.nHighPort == 56559;
    };
    // Fifteen key reads, and the enabled state of the two FTP services.
    c.physical = [=](Result &) {
        return ReadSettings(*f, Kind::kPhysical, kFtpKeys) &&
               RawRead(f->services_path, f->buffer) > 0 && RawRead(f->services_path, f->buffer) > 0;
    };
    c.contract = [=](Result &) {
        return ReadSettings(*f, Kind::kContract, kFtpKeys) && ReadLines(kServicesFile) > 0 &&
               ReadLines(kServicesFile) > 0;
    };
    cases.push_back(std::move(c));
}

// The record the file holds: the check of "userHomeEnable", then fifteen key writes that each
// find their line as they would write it, and sync the file.
void ConfSetUnchanged(const Context &context, std::vector<Case> &cases) {
    auto f = NewFiles(context);
    const FTPCONF conf = Ftp(false).conf;
    Case c;
    c.name = "VARNFTPConfSet";
    c.writer = true;
    c.watched = f->settings_path;
    c.prepare = [=] { return Install(context, *f); };
    c.op = [=](Result &) {
        FTPCONF copy = conf;
        return VARNFTPConfSet(&copy) == 0;
    };
    c.verify = [=] { return Unchanged(*f); };
    auto floor = [=](Kind kind) {
        return [=](Result &) {
            bool ok = ReadSettings(*f, kind, 1);
            for (int key = 0; key < kFtpKeys; ++key)
                ok = ReadSettings(*f, kind, 1) && RawSync(f->settings_path) && ok;
            return ok;
        };
    };
    c.physical = floor(Kind::kPhysical);
    c.contract = floor(Kind::kContract);
    cases.push_back(std::move(c));
}

// The other record, then the first again, and so on: every key but "ftpUserChroot" changes,
// fourteen replacements and one sync per call.
void ConfSetChanged(const Context &context, std::vector<Case> &cases) {
    auto f = NewFiles(context);
    const FTPCONF first = Ftp(false).conf;
    const FTPCONF second = Ftp(true).conf;
    Case c;
    c.name = "VARNFTPConfSet.changed";
    c.writer = true;
    c.watched = f->settings_path;
    c.prepare = [=] { return Install(context, *f); };
    c.op = [=](Result &) {
        f->flip = !f->flip;
        FTPCONF copy = f->flip ? second : first;
        return VARNFTPConfSet(&copy) == 0;
    };
    auto floor = [=](Kind kind) {
        return [=](Result &) {
            f->flip = !f->flip;
            const std::string &content = f->flip ? f->other_settings : f->settings;
            bool ok = ReadSettings(*f, kind, 1);
            for (int key = 0; key < kFtpKeys - 1; ++key)
                ok = ReadSettings(*f, kind, 1) && DurableReplace(f->settings_path, content) && ok;
            return ReadSettings(*f, kind, 1) && RawSync(f->settings_path) && ok;
        };
    };
    c.physical = floor(Kind::kPhysical);
    c.contract = floor(Kind::kContract);
    cases.push_back(std::move(c));
}

// Three settings keys, the run key in the service file and the INI file, none of them
// changed: the keys find their lines and sync the files; the INI file is generated and
// replaced at every call, as documented.
void TftpConfSet(const Context &context, std::vector<Case> &cases) {
    auto f = NewFiles(context);
    const TFTPCONF conf = TftpRecord();
    Case c;
    c.name = "VARNTFTPConfSet";
    c.writer = true;
    c.watched = f->settings_path;
    c.prepare = [=] {
        std::string error = Install(context, *f);
        if (!error.empty())
            return error;
        // The INI file as the record generates it: left by an earlier run in this root, or
        // written by a first call.
        if (ReadAll(f->ini_path, f->ini))
            return std::string();
        if (VARNTFTPConfSet(&conf) != 0 || !ReadAll(f->ini_path, f->ini))
            return std::string("VARNTFTPConfSet failed");
        return std::string();
    };
    c.verify = [=] { return Unchanged(*f); };
    c.op = [=](Result &) { return VARNTFTPConfSet(&conf) == 0; };
    auto floor = [=](Kind kind) {
        return [=](Result &) {
            bool ok = true;
            for (int key = 0; key < 3; ++key)
                ok = ReadSettings(*f, kind, 1) && RawSync(f->settings_path) && ok;
            ok = (kind == Kind::kPhysical ? RawRead(f->services_path, f->buffer) > 0
                                          : ReadLines(kServicesFile) > 0) &&
                 RawSync(f->services_path) && ok;
            return DurableReplace(f->ini_path, f->ini) && ok;
        };
    };
    c.physical = floor(Kind::kPhysical);
    c.contract = floor(Kind::kContract);
    cases.push_back(std::move(c));
}

} // namespace

void AddSettingsCases(const Context &context, std::vector<Case> &cases) {
    ConfGet(context, cases);
    ConfSetUnchanged(context, cases);
    ConfSetChanged(context, cases);
    TftpConfSet(context, cases);
}

} // namespace varnbench
