// varnftp certificate: the FTP server's TLS certificate and key (FTPS).
//
//   varnftp certificate show                     subject, names, validity, fingerprint, chain
//   varnftp certificate install CERT KEY [--name NAME] [--dry-run]
//                                                check the pair, then put it in place
//   varnftp certificate generate [--name NAME] [--days N]
//                                                a self-signed pair for NAME
//
// A pair is installed only when the server can serve it: the key read without a passphrase
// and the certificate's own, the chain leading to an authority (or the certificate
// self-signed), its validity begun and not ended; what clients will notice (an authority this
// system does not trust, an end within 30 days, a name it does not cover) is warned of. The key
// is written root's and 0600 and never printed. A running server is restarted on the new pair
// (it loads its certificate only when it starts).
#include <cerrno>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "after_change.h"
#include "common/durable_file.h"
#include "confinement/report_text.h"
#include "groups.h"
#include "validate.h"
#include "varnftp.h"
#include "vsftpd/paths.h"
#include "vsftpd/tls_certificate.h"

namespace varncli {
namespace {

using varn::vsftpd::Certificate;

// System paths as they read without a root, for the reads and writes lists of a failure: Fail maps
// each entry with OnDisk itself before it probes it. What is opened on disk comes from RootedPaths
// instead; one of those already mapped paths put in such a list would be mapped a second time.
constexpr char kCertificateFile[] = "/etc/varn/ssl/ftpd.crt";
constexpr char kKeyFile[] = "/etc/varn/ssl/ftpd.key";

// The text RootedPaths leaves in error already gives the reason. With last_error off, Fail adds
// neither the library's last error nor "no error was recorded" to it.
int PathsFailed(const Context &ctx, const std::string &error) {
    return Fail(ctx, {.what = error, .last_error = false});
}

// What the key file lets others do, in words; empty when it is root's and for root alone.
std::string KeyExposure(const std::string &path) {
    struct stat st;
    // stat follows a symbolic link, so the owner and mode judged below are those of the file the
    // link leads to.
    if (::stat(path.c_str(), &st) != 0)
        return "the key file " + path + " is missing";
    // 077 keeps the group's and the others' bits: mode 0640 leaves 040 and is reported as "mode
    // 640", 0600 leaves 0 and passes. A key owned by another account than root is reported
    // whatever its mode, since its owner can open it or change the mode.
    if (st.st_uid != 0 || (st.st_mode & 077) != 0)
        return "the key file " + path + " may be read or changed by others than root (mode " +
               std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
               std::to_string(st.st_mode & 7) + "): make it root's and 0600";
    return "";
}

// Show, install and generate all build their JSON here, so the three answer with the same fields;
// install adds its own two afterwards. The days left go out as the plain number, also when it is
// negative, where the table says "ended".
nlohmann::json CertificateJson(const Certificate &certificate, const std::string &certificate_file,
                               const std::string &key_file,
                               const std::vector<std::string> &warnings) {
    return {{"certificate", certificate_file},
            {"key", key_file},
            {"subject", certificate.subject},
            {"issuer", certificate.issuer},
            {"names", certificate.names},
            {"not-before", varn::vsftpd::TimeText(certificate.not_before)},
            {"not-after", varn::vsftpd::TimeText(certificate.not_after)},
            {"days-left", varn::vsftpd::DaysLeft(certificate, std::time(nullptr))},
            {"fingerprint-sha256", certificate.fingerprint},
            {"chain-length", certificate.count},
            {"self-signed", certificate.self_signed},
            {"warnings", warnings}};
}

void PrintCertificate(const Certificate &certificate, const std::string &certificate_file,
                      const std::string &key_file) {
    std::string names;
    for (const std::string &name : certificate.names)
        names += (names.empty() ? "" : ", ") + name;
    // Counted from the moment of printing. Zero still prints as "0 days left"; only a negative
    // count prints as "ended".
    long days = varn::vsftpd::DaysLeft(certificate, std::time(nullptr));
    PrintTable({"FIELD", "VALUE"},
               {{"certificate", certificate_file},
                {"key", key_file},
                {"subject", certificate.subject},
                {"issuer", certificate.issuer + (certificate.self_signed ? " (self-signed)" : "")},
                {"names", names.empty() ? "(none)" : names},
                {"not-before", varn::vsftpd::TimeText(certificate.not_before)},
                {"not-after", varn::vsftpd::TimeText(certificate.not_after) + " (" +
                                  (days < 0 ? "ended" : std::to_string(days) + " days left") + ")"},
                {"fingerprint-sha256", certificate.fingerprint},
                {"chain-length", std::to_string(certificate.count)}});
}

// Note keeps silent with --json, so the callers put the same warnings into the JSON document.
// Without it they go to stderr, and stdout holds only the result.
void Warn(const Context &ctx, const std::vector<std::string> &warnings) {
    for (const std::string &warning : warnings)
        Note(ctx, "warning: " + warning);
}

// While FTP over TLS is not enabled nothing serves the certificate; says so.
void NoteTlsOff(const Context &ctx) {
    FTPCONF conf;
    // The return value is tested first because conf holds nothing usable after a failed read; in
    // that case no note is given. Of the mode only bit 2 counts: mode 1 gives the note, modes 2
    // and 3 do not.
    if (VARNFTPConfGet(&conf) == 0 && (conf.nServiceMode & 2) == 0)
        Note(ctx, "FTP over TLS is not enabled: the server serves the certificate once it is "
                  "(varnftp ftp service tls or both)");
}

int Show(const Context &ctx) {
    varn::vsftpd::Paths paths;
    std::string error;
    if (!varn::vsftpd::RootedPaths(paths, error))
        return PathsFailed(ctx, error);
    Certificate certificate;
    // A missing certificate ends here as a failure with status 1. ProbeRead gives no reason for a
    // missing file, so the words in error and the hint have to explain that case.
    if (!varn::vsftpd::ReadCertificate(paths.certificate, certificate, error))
        return Fail(ctx, {.what = "cannot show the FTP server's TLS certificate: " + error,
                          .subject = paths.certificate,
                          .last_error = false,
                          .reads = {kCertificateFile},
                          .hint = "the first start serving FTP over TLS makes a self-signed one; "
                                  "varnftp certificate install or generate puts one in place"});
    // Gathered before the output form is chosen, so that JSON and table report the same ones. A
    // key that is missing or open to others is only a warning here: the certificate is still shown
    // and the status stays 0.
    std::vector<std::string> warnings;
    if (auto expiry = varn::vsftpd::ExpiryWarning(certificate, std::time(nullptr)))
        warnings.push_back(*expiry);
    if (std::string exposed = KeyExposure(paths.private_key); !exposed.empty())
        warnings.push_back(exposed);
    if (ctx.json) {
        PrintJson(CertificateJson(certificate, paths.certificate, paths.private_key, warnings));
        return kExitOk;
    }
    PrintCertificate(certificate, paths.certificate, paths.private_key);
    Warn(ctx, warnings);
    return kExitOk;
}

// A file the administrator names, read whole; the failure reported otherwise.
bool ReadGiven(const Context &ctx, const std::string &what, const std::string &path,
               std::string &content, int &status) {
    // The path is opened as it was typed, not below --root. For that reason it is not named in the
    // failure's reads list either: Fail would map it and probe another file.
    if (varn::ReadWholeFile(path, content) != varn::ReadResult::Ok) {
        // status is written only on failure, and the failure has then been reported: the caller
        // returns it and prints nothing more.
        status = Fail(ctx, {.what = "cannot read the " + what + " " + Quoted(path) + ": " +
                                    varn::confinement::SystemErrorText(errno),
                            .subject = path,
                            .last_error = false});
        return false;
    }
    return true;
}

// Nothing returned means the name is accepted. The default taken from HostName passes through this
// check just like a name given with --name.
Refusal CheckName(const std::string &name) {
    if (!varn::vsftpd::IsCertificateName(name))
        return "--name must be a DNS name (letters, digits, '-' and '.') or an IP address, not " +
               Quoted(name);
    return std::nullopt;
}

int Install(const Context &ctx, const std::string &certificate_path, const std::string &key_path,
            const std::string &name, bool dry_run) {
    // Checked before any file is read, so a bad name ends with the usage status and nothing
    // touched.
    if (auto refusal = CheckName(name))
        return Refuse(ctx, *refusal, name);
    varn::vsftpd::Paths paths;
    std::string error;
    if (!varn::vsftpd::RootedPaths(paths, error))
        return PathsFailed(ctx, error);
    std::string certificate_pem, key_pem;
    int status = kExitOk;
    // The second read is skipped when the first fails, so one failure is reported and, with
    // --json, one object printed.
    if (!ReadGiven(ctx, "certificate file", certificate_path, certificate_pem, status) ||
        !ReadGiven(ctx, "key file", key_path, key_pem, status))
        return status;
    varn::vsftpd::PairCheck check;
    bool installed = false;
    // There are three outcomes to tell apart: false means the work itself failed and error says
    // why; true with refusals means the pair was judged unfit; true without refusals means it
    // passed, and installed tells whether it was also put in place. A dry run asks for the check
    // alone.
    if (!varn::vsftpd::CheckPair(paths, certificate_pem, key_pem, name, !dry_run, check, installed,
                                 error))
        return Fail(ctx, {.what = "cannot install the TLS certificate: " + error,
                          .subject = paths.certificate,
                          .last_error = false,
                          .writes = {kCertificateFile, kKeyFile},
                          .hint = "the pair in place before is kept unless the key was written"});
    // All the reasons are joined into one message, so the administrator sees them together. This
    // is a refused value, hence exit status 2, not the 1 of a failed installation.
    if (!check.refusals.empty()) {
        std::string reasons;
        for (const std::string &refusal : check.refusals)
            reasons += (reasons.empty() ? "" : "; ") + refusal;
        return Refuse(ctx,
                      "the certificate " + Quoted(certificate_path) + " and the key " +
                          Quoted(key_path) + " cannot be served: " + reasons +
                          "; nothing was installed",
                      certificate_path);
    }
    // A dry run leaves installed false and so never touches the running server. When the reload
    // fails, AfterFtpChange has already reported it and the new pair stays in place; returning at
    // once keeps the JSON output to a single object.
    if (installed) {
        if (int reloaded = AfterFtpChange(ctx); reloaded != kExitOk)
            return reloaded;
        NoteTlsOff(ctx);
    }
    if (ctx.json) {
        nlohmann::json doc = CertificateJson(check.certificate, paths.certificate,
                                             paths.private_key, check.warnings);
        doc["dry-run"] = dry_run;
        doc["installed"] = installed;
        PrintJson(doc);
        return kExitOk;
    }
    // The subject is text from the given file, so it is escaped by hand here; in the table of
    // show, PrintTable does that for each cell.
    Say(ctx, std::string(installed ? "installed" : "would install (--dry-run)") + ": " +
                 Shown(check.certificate.subject) + ", valid until " +
                 varn::vsftpd::TimeText(check.certificate.not_after) + ", SHA-256 " +
                 check.certificate.fingerprint);
    Warn(ctx, check.warnings);
    return kExitOk;
}

int Generate(const Context &ctx, const std::string &name, const std::string &days_text) {
    if (auto refusal = CheckName(name))
        return Refuse(ctx, *refusal, name);
    long days = 0;
    // The days arrive as text so that a value that is no number is refused by the same check, with
    // status 2. It must come before the cast to int below, which relies on the range from 1 to
    // kLongestDays.
    if (auto refusal = CheckNumber("--days", days_text, 1, varn::vsftpd::kLongestDays, days))
        return Refuse(ctx, *refusal, days_text);
    varn::vsftpd::Paths paths;
    std::string error;
    if (!varn::vsftpd::RootedPaths(paths, error))
        return PathsFailed(ctx, error);
    Certificate made;
    // There is no dry run here: success means the new pair has taken the place of the old one.
    if (!varn::vsftpd::GeneratePair(paths, name, static_cast<int>(days), made, error))
        return Fail(ctx, {.what = "cannot generate a TLS certificate: " + error,
                          .subject = paths.certificate,
                          .last_error = false,
                          .writes = {kCertificateFile, kKeyFile}});
    // As after an installation, a failed reload does not take the new pair back; it only decides
    // the exit status.
    if (int reloaded = AfterFtpChange(ctx); reloaded != kExitOk)
        return reloaded;
    NoteTlsOff(ctx);
    if (ctx.json) {
        // The empty list keeps the "warnings" field present as an empty array, so a reader finds
        // the same fields as with show.
        PrintJson(CertificateJson(made, paths.certificate, paths.private_key, {}));
        return kExitOk;
    }
    Say(ctx, "generated: " + Shown(made.subject) + " (self-signed), valid until " +
                 varn::vsftpd::TimeText(made.not_after) + ", SHA-256 " + made.fingerprint);
    return kExitOk;
}

} // namespace

void AddCertificateGroup(CLI::App &app, Context &ctx) {
    auto *group = Group(app, "certificate", "The FTP server's TLS certificate and key (FTPS)");

    // The outer callback runs during parsing and only stores the action; main runs the inner one
    // later. Both hold ctx by reference, so it must outlive app's parsing and the action.
    group->add_subcommand("show", "Show the certificate: subject, names, validity, fingerprint")
        ->callback([&ctx] { ctx.Run([&ctx] { return Show(ctx); }); });

    auto *install = group->add_subcommand(
        "install", "Check a PEM certificate (and its chain) and key, and put them in place");
    // The options write into these strings during parsing, after this function has returned.
    // Locals would be gone by then; the copies of the shared pointers held by the callbacks keep
    // the strings alive until the action has run.
    auto certificate = std::make_shared<std::string>();
    auto key = std::make_shared<std::string>();
    // HostName is asked when the group is registered, whichever command is then chosen; --name
    // overwrites the result.
    auto name = std::make_shared<std::string>(varn::vsftpd::HostName());
    auto dry_run = std::make_shared<bool>(false);
    install->add_option("CERT", *certificate, "the certificate, then its chain, in PEM form")
        ->required();
    install->add_option("KEY", *key, "its private key in PEM form, without a passphrase")
        ->required();
    install->add_option("--name", *name, "the name clients connect to (default: the host's)");
    install->add_flag("--dry-run", *dry_run, "Check the pair, install nothing");
    // The values are read only inside the inner function, once the whole command line has been
    // parsed, so the order of options and arguments does not matter.
    install->callback([&ctx, certificate, key, name, dry_run] {
        ctx.Run([&ctx, certificate, key, name, dry_run] {
            return Install(ctx, *certificate, *key, *name, *dry_run);
        });
    });

    auto *generate = group->add_subcommand(
        "generate", "Make a self-signed certificate and key for a name, and put them in place");
    auto generated_name = std::make_shared<std::string>(varn::vsftpd::HostName());
    // The default comes from kSelfSignedDays, but the help text of --days spells out a number:
    // change the two together.
    auto days = std::make_shared<std::string>(std::to_string(varn::vsftpd::kSelfSignedDays));
    generate->add_option("--name", *generated_name,
                         "the DNS name or IP address it names (default: the host's)");
    generate->add_option("--days", *days, "how long it is valid (default 3650)");
    generate->callback([&ctx, generated_name, days] {
        ctx.Run([&ctx, generated_name, days] { return Generate(ctx, *generated_name, *days); });
    });
}

} // namespace varncli
