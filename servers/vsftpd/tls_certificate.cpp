/*
 * Checks, installs, generates and describes the server's TLS certificate and key, running openssl
 * for the cryptographic work and reading its output. CheckPair writes the given texts to a scratch
 * directory, lets Checker collect refusals and warnings about those copies, and installs the texts
 * if asked to and nothing was refused. GeneratePair has openssl make a self-signed pair in such a
 * directory, reads it back and installs it the same way. A false result with an error means that
 * the work could not be done; a pair that is merely unsuitable gives true, with the reasons in the
 * refusals.
 */
#include "vsftpd/tls_certificate.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <tuple>
#include <unistd.h>

#include "common/durable_file.h"
#include "confinement/report_text.h"
#include "platform/internal/system_file.h"
#include "vsftpd/openssl_tool.h"

namespace varn::vsftpd {
namespace {

using varn::confinement::Printable;
using varn::confinement::SystemErrorText;

// CertificateBlocks finds certificates by these two markers alone and does not decode what stands
// between them.
constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEnd[] = "-----END CERTIFICATE-----";
// 1 << 20 is 1,048,576 bytes; a file of exactly that size still passes.
constexpr size_t kLargestFile = 1 << 20; // no certificate chain or key file is anywhere near
constexpr int kSmallestRsaBits = 2048;   // what this system's OpenSSL serves (security level 2)

// A directory of root's that only root may enter, for the candidate files, removed with what
// it holds when the object goes.
class ScratchDir {
public:
    // Must succeed before Write or dir() is used, since both build on the directory it makes.
    bool Create(const std::string &parent, std::string &error) {
        // With an error_code the filesystem call reports failure here instead of throwing.
        std::error_code failed;
        std::filesystem::create_directories(parent, failed);
        if (failed) {
            error = "cannot create " + parent + ": " + failed.message();
            return false;
        }
        // mkdtemp overwrites the six X in place, hence the writable string, and makes the
        // directory with mode 0700.
        std::string pattern = parent + "/.candidate.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            error = "cannot create a directory in " + parent + ": " + SystemErrorText(errno);
            return false;
        }
        // Set after mkdtemp succeeded, so the destructor has nothing to remove when Create failed.
        dir_ = pattern;
        return true;
    }
    // Removes the copies of the private key on every way out of the caller. Errors are dropped
    // because a destructor must not throw.
    ~ScratchDir() {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    const std::string &dir() const { return dir_; }

    // A new file of the directory holding `content`, 0600.
    bool Write(const std::string &name, const std::string &content, std::string &path,
               std::string &error) {
        path = dir_ + "/" + name;
        varn::ReplaceResult written = varn::ReplaceFile(path, content, varn::WriterLock::Held, "/",
                                                        {::geteuid(), ::getegid(), 0600});
        if (!written) {
            error = "cannot write " + path + ": " + SystemErrorText(written.error);
            return false;
        }
        return true;
    }

private:
    std::string dir_;
};

// Expects an absolute path: "/etc/varn/ssl/ftpd.crt" gives "/etc/varn/ssl". The scratch directory
// is made there, beside the installed certificate.
std::string DirectoryOf(const std::string &path) {
    return path.substr(0, path.rfind('/'));
}

// Line ends are cut at the back only; at the front just spaces go, such as the indent of openssl's
// extension lines.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? "" : text.substr(start);
}

// Shortens a tool's output to one line fit for an error message; Printable is applied because the
// text can quote names out of the certificate.
std::string FirstLine(const std::string &text) {
    std::string line = Trimmed(text.substr(0, text.find('\n')));
    return line.empty() ? "(no message)" : Printable(line);
}

// "2027-01-14 19:51:49Z", as openssl prints a time with -dateopt iso_8601.
bool ParseTime(const std::string &text, std::time_t &time) {
    struct tm fields {};
    // strptime stops at the first character the format does not cover. Just "Z" may be left, so a
    // time in another zone or layout is refused and the caller's value stays as it was.
    const char *end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &fields);
    if (end == nullptr || std::string(end) != "Z")
        return false;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    time = ::timegm(&fields);
    return true;
}

// The PEM blocks of certificates in a text, in order.
std::vector<std::string> CertificateBlocks(const std::string &text) {
    std::vector<std::string> blocks;
    size_t at = 0;
    while ((at = text.find(kBegin, at)) != std::string::npos) {
        size_t end = text.find(kEnd, at);
        // A block that is not ended closes the search; the whole blocks before it are kept.
        if (end == std::string::npos)
            break;
        // sizeof counts the closing NUL, so one is taken off to land just behind the end marker.
        end += sizeof kEnd - 1;
        // The newline lets Chain join blocks into one file with each marker on a line of its own.
        blocks.push_back(text.substr(at, end - at) + "\n");
        at = end;
    }
    return blocks;
}

std::string ListText(const std::vector<std::string> &items) {
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text.empty() ? "nothing" : text;
}

// What openssl says about a key file, by its outcome alone: the words it prints might quote
// the file.
std::string KeyProblem(const std::string &what) {
    return what + " is not a private key in PEM form that can be read without a passphrase "
                  "(the server cannot ask for one)";
}

// Keeps two kinds of outcome apart. What is wrong with the pair goes to the caller's PairCheck and
// the step returns true; a tool that did not run or a file that could not be written goes to
// error_ and returns false. Both references must outlive the object.
class Checker {
public:
    Checker(PairCheck &check, std::string &error) : check_(check), error_(error) {}

    bool Run(const std::string &certificate_file, const std::string &certificate_pem,
             const std::string &key_file, const std::string &name, const std::string &scratch) {
        // The match leaves out the start of the marker, so "BEGIN RSA PRIVATE KEY-----" and "BEGIN
        // ENCRYPTED PRIVATE KEY-----" are found too. The checks go on after this refusal, so that
        // other problems are reported in the same run.
        if (certificate_pem.find("PRIVATE KEY-----") != std::string::npos)
            Refuse("the certificate file holds a private key, which would be readable by "
                   "everyone there: give the key as a file of its own");
        std::vector<std::string> blocks = CertificateBlocks(certificate_pem);
        if (blocks.empty()) {
            Refuse("the certificate file holds no certificate in PEM form (-----BEGIN "
                   "CERTIFICATE-----)");
            return true;
        }
        std::string read_error;
        if (!ReadCertificate(certificate_file, check_.certificate, read_error)) {
            Refuse(read_error);
            return true;
        }
        // A step that refuses still returns true, so the later ones run and the user gets the
        // findings together; only false ends the row.
        return Key(certificate_file, key_file) && Chain(blocks, scratch) && Validity() &&
               Names(certificate_file, name);
    }

private:
    void Refuse(const std::string &why) { check_.refusals.push_back(why); }
    void Warn(const std::string &why) { check_.warnings.push_back(why); }

    // Tells "openssl did not run to its end" from "openssl said no". The exit status means
    // something only after this returned true.
    bool Ran(const ToolResult &result) {
        if (!result.fail.empty()) {
            error_ = result.fail;
            return false;
        }
        return true;
    }

    // The key: readable without a passphrase, the certificate's own, and strong enough.
    bool Key(const std::string &certificate_file, const std::string &key_file) {
        // The empty passphrase keeps openssl from asking for one: a key that is really encrypted
        // fails here instead of waiting for input.
        ToolResult key = RunOpenssl({"pkey", "-in", key_file, "-passin", "pass:", "-pubout"});
        if (!Ran(key))
            return false;
        if (key.status != 0) {
            Refuse(KeyProblem("the key file"));
            return true;
        }
        ToolResult certified = RunOpenssl({"x509", "-in", certificate_file, "-noout", "-pubkey"});
        if (!Ran(certified))
            return false;
        // Both commands print the public key in the same PEM form, so equal text means an equal
        // key.
        if (certified.status != 0 || certified.out != key.out) {
            Refuse("the key does not belong to the certificate (their public keys differ)");
            return true;
        }
        // The options strip the printout down to the part about the public key, so the searches
        // below do not hit text from the subject or the extensions.
        ToolResult sized =
            RunOpenssl({"x509", "-in", certificate_file, "-noout", "-text", "-certopt",
                        "no_header,no_version,no_serial,no_signame,no_validity,"
                        "no_subject,no_issuer,no_extensions,no_sigdump,no_aux"});
        if (!Ran(sized))
            return false;
        size_t at = sized.out.find("Public-Key: (");
        bool rsa = sized.out.find("rsaEncryption") != std::string::npos;
        if (rsa && at != std::string::npos) {
            // 13 is the length of "Public-Key: (". From "Public-Key: (1024 bit)" atoi reads 1024,
            // stops at the blank, and the key is refused as below 2048. Keys of other kinds are
            // not measured.
            int bits = std::atoi(sized.out.c_str() + at + 13);
            if (bits < kSmallestRsaBits)
                Refuse("its RSA key has " + std::to_string(bits) +
                       " bits; this system's OpenSSL "
                       "serves " +
                       std::to_string(kSmallestRsaBits) + " bits or more");
        }
        return true;
    }

    // A self-signed certificate, or a path from it to an authority: this system's, else the
    // last certificate of the file (a private authority, which clients must be given).
    bool Chain(const std::vector<std::string> &blocks, const std::string &scratch) {
        const Certificate &leaf = check_.certificate;
        // With one self-signed certificate there is no path to follow, so openssl verify is not
        // run.
        if (blocks.size() == 1 && leaf.self_signed)
            return true;
        std::string leaf_file = scratch + "/leaf.pem", rest_file = scratch + "/chain.pem";
        // The first block is taken as the server's certificate, and those after it as its chain.
        std::string rest;
        for (size_t i = 1; i < blocks.size(); ++i)
            rest += blocks[i];
        if (!WriteScratch(leaf_file, blocks.front()) ||
            (!rest.empty() && !WriteScratch(rest_file, rest)))
            return false;
        // Time is left out because Validity judges it: an expired certificate would otherwise be
        // reported as a broken chain as well.
        std::vector<std::string> system = {"verify", "-no_check_time"};
        // Certificates given as untrusted may link the path together but cannot end it; the end
        // must come from the system's own authorities.
        if (!rest.empty())
            system.insert(system.end(), {"-untrusted", rest_file});
        system.push_back(leaf_file);
        ToolResult trusted = RunOpenssl(system);
        if (!Ran(trusted))
            return false;
        if (trusted.status == 0)
            return true;
        if (!rest.empty()) {
            // Second try, with the system's authorities switched off and the file's further
            // certificates trusted instead. With -partial_chain the path may end at one of them
            // even if it is not self-signed.
            ToolResult own =
                RunOpenssl({"verify", "-no_check_time", "-no-CAfile", "-no-CApath", "-no-CAstore",
                            "-partial_chain", "-trusted", rest_file, leaf_file});
            if (!Ran(own))
                return false;
            if (own.status == 0) {
                Warn("its chain ends in an authority this system does not trust: clients must be "
                     "given that authority's certificate to trust this one");
                return true;
            }
        }
        // The reason comes from the first run, against the system's authorities, and is used when
        // the file holds more than one certificate.
        std::string reason = FirstLine(trusted.out + trusted.err);
        if (blocks.size() == 1)
            Refuse("its issuer (" + Printable(leaf.issuer) +
                   ") is not in the file, nor an authority this system trusts: put the "
                   "intermediate certificates after it in the file, each followed by its issuer");
        else
            Refuse("the certificates after it do not lead from it to an authority (" + reason +
                   "): put them in order, each followed by its issuer");
        return true;
    }

    bool Validity() {
        // One reading of the clock serves both questions, so they cannot disagree at the moment of
        // expiry. A refusal leaves out the warning.
        std::time_t now = std::time(nullptr);
        if (auto problem = ValidityProblem(check_.certificate, now))
            Refuse(*problem);
        else if (auto warning = ExpiryWarning(check_.certificate, now))
            Warn(*warning);
        return true;
    }

    bool Names(const std::string &certificate_file, const std::string &name) {
        // Without a name to compare, the step is skipped and does not warn.
        if (name.empty())
            return true;
        unsigned char address[16];
        // openssl compares addresses and host names with different kinds of entries, so the option
        // must fit the name.
        bool ip = ::inet_pton(AF_INET, name.c_str(), address) == 1 ||
                  ::inet_pton(AF_INET6, name.c_str(), address) == 1;
        ToolResult matched = RunOpenssl(
            {"x509", "-in", certificate_file, "-noout", ip ? "-checkip" : "-checkhost", name});
        if (!Ran(matched))
            return false;
        // The printed words are tested beside the status: a mismatch is worded "does NOT match",
        // which does not contain "does match". It is a warning, so the pair can still be
        // installed.
        if (matched.status != 0 || matched.out.find("does match") == std::string::npos)
            Warn("it does not name " + Printable(name) + " (it names " +
                 ListText(check_.certificate.names.empty()
                              ? std::vector<std::string>{check_.certificate.subject}
                              : check_.certificate.names) +
                 "): FTPS clients connecting to " + Printable(name) + " report a name mismatch");
        return true;
    }

    // Does the work of ScratchDir::Write for a full path, with the failure going to error_.
    bool WriteScratch(const std::string &path, const std::string &content) {
        varn::ReplaceResult written = varn::ReplaceFile(path, content, varn::WriterLock::Held, "/",
                                                        {::geteuid(), ::getegid(), 0600});
        if (!written) {
            error_ = "cannot write " + path + ": " + SystemErrorText(written.error);
            return false;
        }
        return true;
    }

    PairCheck &check_;
    std::string &error_;
};

// Writes the pair in place of the server's, the key first: each file replaced atomically and
// durably, the key root's and 0600, the certificate root's and 0644.
bool Install(const Paths &paths, const std::string &certificate_pem, const std::string &key_pem,
             std::string &error) {
    std::string root = varn::SystemRoot();
    // The tuples hold references, so the key's text is not copied again. If writing the key fails,
    // the loop ends before the certificate is touched.
    for (const auto &[path, content, mode] :
         {std::tuple<const std::string &, const std::string &, mode_t>{paths.private_key, key_pem,
                                                                       0600},
          {paths.certificate, certificate_pem, 0644}}) {
        varn::ReplaceResult written =
            varn::ReplaceFile(path, content, varn::WriterLock::Held, root, {0, 0, mode});
        if (!written) {
            error = "cannot write " + path + ": " + SystemErrorText(written.error);
            return false;
        }
    }
    return true;
}

bool ReadScratchFile(const std::string &path, std::string &content, std::string &error) {
    if (varn::ReadWholeFile(path, content) != varn::ReadResult::Ok) {
        error = "cannot read " + path + ": " + SystemErrorText(errno);
        return false;
    }
    return true;
}

} // namespace

bool ReadCertificate(const std::string &path, Certificate &certificate, std::string &error) {
    certificate = Certificate{};
    std::string text;
    varn::ReadResult read = varn::ReadWholeFile(path, text);
    if (read != varn::ReadResult::Ok) {
        error = "cannot read " + path + ": " + SystemErrorText(errno);
        return false;
    }
    if (text.size() > kLargestFile) {
        error = path + " is larger than any certificate chain";
        return false;
    }
    // Counts the PEM blocks of the whole file, while openssl x509 shows the first certificate; the
    // other fields therefore describe the server's own.
    certificate.count = static_cast<int>(CertificateBlocks(text).size());
    ToolResult shown =
        RunOpenssl({"x509", "-in", path, "-noout", "-subject", "-issuer", "-startdate", "-enddate",
                    "-dateopt", "iso_8601", "-fingerprint", "-sha256", "-ext", "subjectAltName"});
    if (!shown.fail.empty()) {
        error = shown.fail;
        return false;
    }
    // The count is tested too, so that a file openssl can read but which has no PEM block is not
    // accepted.
    if (shown.status != 0 || certificate.count == 0) {
        error = path + " is not a certificate in PEM form that openssl reads (" +
                FirstLine(shown.err) + ")";
        return false;
    }
    std::istringstream lines(shown.out);
    // Set by the heading of the alternative names, whose entries stand on the line after it.
    bool names = false;
    for (std::string line; std::getline(lines, line);) {
        // Gives the rest of the line if it starts with the prefix: "issuer=CN = Example" with
        // "issuer=" gives "CN = Example".
        auto value = [&](const char *prefix) -> std::optional<std::string> {
            if (line.rfind(prefix, 0) != 0)
                return std::nullopt;
            return Trimmed(line.substr(std::string(prefix).size()));
        };
        if (auto subject = value("subject="))
            certificate.subject = *subject;
        else if (auto issuer = value("issuer="))
            certificate.issuer = *issuer;
        else if (auto start = value("notBefore="))
            ParseTime(*start, certificate.not_before);
        else if (auto end = value("notAfter="))
            ParseTime(*end, certificate.not_after);
        else if (auto fingerprint = value("sha256 Fingerprint="))
            certificate.fingerprint = *fingerprint;
        else if (line.find("Subject Alternative Name") != std::string::npos)
            names = true;
        else if (names) {
            // Entries keep their kind: "DNS:ftp.example, DNS:files.example" becomes two names that
            // still begin with "DNS:". Empty pieces are dropped.
            std::istringstream entries(line);
            for (std::string entry; std::getline(entries, entry, ',');)
                if (!Trimmed(entry).empty())
                    certificate.names.push_back(Trimmed(entry));
            // One line of entries is taken; later lines of the output must not be read as names.
            names = false;
        }
    }
    // Catches output in which these lines are missing or the end time did not parse, since
    // ParseTime's result is not looked at above.
    if (certificate.not_after == 0 || certificate.fingerprint.empty()) {
        error = "openssl did not show the validity and fingerprint of " + path;
        return false;
    }
    // Judged by equal subject and issuer names; Chain relies on it for a file with a single
    // certificate.
    certificate.self_signed = certificate.subject == certificate.issuer;
    return true;
}

std::string TimeText(std::time_t time) {
    // UTC, to match the "Z" in the format; a time such as 2027-01-14T19:51:49Z takes 20 characters
    // of the 32.
    struct tm fields {};
    ::gmtime_r(&time, &fields);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return buffer;
}

long DaysLeft(const Certificate &certificate, std::time_t now) {
    double seconds = std::difftime(certificate.not_after, now);
    // The cast cuts towards zero, so one is taken off below zero: 36 hours left give 1, one hour
    // left gives 0, and one hour past gives -1. An expired certificate thus does not show as 0
    // days.
    return static_cast<long>(seconds >= 0 ? seconds / 86400 : seconds / 86400 - 1);
}

std::optional<std::string> ValidityProblem(const Certificate &certificate, std::time_t now) {
    // The second of expiry itself already counts as expired.
    if (certificate.not_after <= now)
        return "it expired on " + TimeText(certificate.not_after);
    if (certificate.not_before > now)
        return "it is not valid before " + TimeText(certificate.not_before);
    return std::nullopt;
}

std::optional<std::string> ExpiryWarning(const Certificate &certificate, std::time_t now) {
    // Checker asks ValidityProblem first with the same time and does not get here; the case serves
    // callers that ask for the warning alone.
    if (certificate.not_after <= now)
        return "it expired on " + TimeText(certificate.not_after) +
               ": FTPS clients that check it refuse it";
    long days = DaysLeft(certificate, now);
    // Exactly kExpiryWarningDays left gives no warning yet. Below that the text counts whole days,
    // so the last day reads "in 0 days".
    if (days >= kExpiryWarningDays)
        return std::nullopt;
    return "it expires on " + TimeText(certificate.not_after) + ", in " + std::to_string(days) +
           (days == 1 ? " day" : " days");
}

bool IsCertificateName(const std::string &name) {
    unsigned char address[16];
    if (::inet_pton(AF_INET, name.c_str(), address) == 1 ||
        ::inet_pton(AF_INET6, name.c_str(), address) == 1)
        return true;
    // 253 characters is the longest a DNS name can be when written out.
    if (name.empty() || name.size() > 253)
        return false;
    // Length of the label being read. A dot with nothing before it is refused, so ".a" and "a..b"
    // fail, and the last line refuses "a." for the same reason.
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        // Leaving out "/", "=" and "," matters beyond DNS: GeneratePair puts the name into
        // openssl's subject and extension arguments, where they separate fields. A wildcard "*" is
        // refused as well.
        bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        // The count goes up before the test, so a label of 63 characters passes and the 64th
        // fails.
        if (!allowed || ++label > 63)
            return false;
    }
    return label > 0;
}

std::string HostName() {
    struct utsname host {};
    // A node name that a certificate cannot carry, such as one with an underscore, falls back to
    // "localhost"; the result therefore passes IsCertificateName.
    if (::uname(&host) == 0 && IsCertificateName(host.nodename))
        return host.nodename;
    return "localhost";
}

// True says that the check was carried out, not that the pair is good: callers must look at
// check.refusals and installed.
bool CheckPair(const Paths &paths, const std::string &certificate_pem, const std::string &key_pem,
               const std::string &name, bool install, PairCheck &check, bool &installed,
               std::string &error) {
    check = PairCheck{};
    installed = false;
    // Tested before anything is written, so an oversized text does not reach the disk or openssl.
    if (certificate_pem.size() > kLargestFile || key_pem.size() > kLargestFile) {
        check.refusals.push_back("a file is larger than any certificate chain or key");
        return true;
    }
    // The checks read copies in a directory only root may enter: the files checked are the
    // files installed.
    ScratchDir scratch;
    std::string certificate_file, key_file;
    if (!scratch.Create(DirectoryOf(paths.certificate), error) ||
        !scratch.Write("certificate.pem", certificate_pem, certificate_file, error) ||
        !scratch.Write("key.pem", key_pem, key_file, error))
        return false;
    // Checker adds leaf.pem and chain.pem to the same directory; the names must stay different
    // from certificate.pem and key.pem.
    if (!Checker(check, error)
             .Run(certificate_file, certificate_pem, key_file, name, scratch.dir()))
        return false;
    // Warnings do not hold back the installation; a single refusal does.
    if (!check.refusals.empty() || !install)
        return true;
    // Installs the same strings the scratch copies were written from, rather than reading files
    // back.
    if (!Install(paths, certificate_pem, key_pem, error))
        return false;
    installed = true;
    return true;
}

bool GeneratePair(const Paths &paths, const std::string &name, int days, Certificate &made,
                  std::string &error) {
    // Has to come first, because the name is joined into openssl's arguments below.
    if (!IsCertificateName(name)) {
        error = "\"" + Printable(name) + "\" is no DNS name or IP address a certificate can name";
        return false;
    }
    unsigned char address[16];
    // Chooses between "IP:" and "DNS:" for the alternative name; clients look for an address among
    // the IP entries.
    bool ip = ::inet_pton(AF_INET, name.c_str(), address) == 1 ||
              ::inet_pton(AF_INET6, name.c_str(), address) == 1;
    ScratchDir scratch;
    if (!scratch.Create(DirectoryOf(paths.certificate), error))
        return false;
    std::string key_file = scratch.dir() + "/key.pem",
                certificate_file = scratch.dir() + "/cert.pem";
    // The name passed the check above: nothing in it can change the subject's structure.
    ToolResult generated =
        RunOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days",
                    std::to_string(days), "-subj", "/CN=" + name, "-addext",
                    std::string("subjectAltName=") + (ip ? "IP:" : "DNS:") + name, "-keyout",
                    key_file, "-out", certificate_file});
    if (!generated.fail.empty()) {
        error = generated.fail;
        return false;
    }
    // openssl ran but refused the request; its first line of error output gives the reason.
    if (generated.status != 0) {
        error = "openssl could not make a certificate: " + FirstLine(generated.err);
        return false;
    }
    std::string certificate_pem, key_pem;
    // The order matters: both files are read and the certificate is parsed before Install replaces
    // anything, so a failure up to there leaves the server's pair as it was. The key was made
    // without a passphrase (-nodes), as the server cannot ask for one.
    return ReadScratchFile(certificate_file, certificate_pem, error) &&
           ReadScratchFile(key_file, key_pem, error) &&
           ReadCertificate(certificate_file, made, error) &&
           Install(paths, certificate_pem, key_pem, error);
}

} // namespace varn::vsftpd
