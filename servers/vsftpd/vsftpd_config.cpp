#include "vsftpd/vsftpd_config.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <fstream>
#include <strings.h>
#include <sys/stat.h>

#include "confinement/report_text.h"
#include "confinement/upload_umask.h"
#include "vsftpd/anonymous_root.h"
#include "vsftpd/client_list.h"
#include "vsftpd/listen_address.h"
#include "vsftpd/session_module.h"
#include "vsftpd/tls_certificate.h"

namespace varn::vsftpd {
namespace {

using varn::confinement::Printable;

// Cipher lists for TLS 1.2 and below (vsftpd cannot choose the TLS 1.3 suites). The default is
// vsftpd's own list of one legacy cipher, which current OpenSSL refuses.
constexpr char kCiphers[] = "HIGH:!aNULL:!MD5:!RC4:!3DES:!CAMELLIA:!ARIA";
// Each suite here joins an ephemeral key exchange with AES-GCM, for both ECDSA and RSA
// certificates.
constexpr char kFipsCiphers[] = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256";

const char *YesNo(bool on) {
    return on ? "YES" : "NO";
}

// A yes or no of the side file, in any case; empty is `value` unchanged.
bool ParseYesNo(const std::string &text, bool &value) {
    // Succeeds without writing `value`, so the caller must have put its default there before the
    // call.
    if (text.empty())
        return true;
    if (::strcasecmp(text.c_str(), "yes") == 0 || ::strcasecmp(text.c_str(), "no") == 0) {
        value = ::strcasecmp(text.c_str(), "yes") == 0;
        return true;
    }
    return false;
}

// Why vsftpd cannot carry a directory as anon_root, or null.
const char *DirectoryProblem(std::string_view directory) {
    // The empty check has to come first, as front() on an empty view is undefined.
    if (directory.empty() || directory.front() != '/')
        return "it is not an absolute path";
    // A line feed would end the option's line in the file and turn the rest of the path into an
    // option of its own. The loop variable is unsigned so that the bytes of UTF-8 names, above
    // 0x7f, do not compare as negative and get refused.
    for (unsigned char c : directory)
        if (c < 0x20 || c == 0x7f)
            return "it holds a control character";
    return nullptr;
}

// What tells one version of a file from another without reading it: its device, inode, size
// and times of change. A file replaced or rewritten in place gets another identity; its
// content (a private key) never leaves it.
std::string FileIdentity(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return "missing";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
}

bool IsDirectory(const std::string &path) {
    // stat follows symbolic links, so a link to a directory counts as one.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A whole decimal number from `low` to `high` (at most 9 digits).
bool ParseNumber(std::string_view text, int low, int high, int &number) {
    if (text.empty() || text.size() > 9)
        return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high)
        return false;
    number = value;
    return true;
}

bool ParsePort(std::string_view text, int &port) {
    return text.size() <= 5 && ParseNumber(text, 1, 65535, port);
}

class Builder {
public:
    Builder(const FtpSettings &settings, const Paths &paths, ServerConfig &config)
        : settings_(settings), conf_(settings.record), paths_(paths), config_(config) {}

    // Every step runs, so that the error names every setting refused, not only the first.
    bool Build(std::string &error) {
        config_ = ServerConfig{};
        config_.mode = settings_.mode;
        std::vector<std::string> refused;
        if (settings_.mode == ServiceMode::None)
            refused.push_back("neither ftpd nor ftpd-ssl is enabled: there is nothing to serve");
        for (bool (Builder::*step)(std::string &) :
             {&Builder::Listen, &Builder::Logins, &Builder::Anonymous, &Builder::Limits,
              &Builder::DataConnections, &Builder::Transfers, &Builder::Tls}) {
            std::string problem;
            if (!(this->*step)(problem))
                refused.push_back(problem);
        }
        if (!settings_.timeout_stored.empty() &&
            settings_.timeout_stored != std::to_string(settings_.timeout))
            config_.notes.push_back("ftptimeout \"" + Printable(settings_.timeout_stored) +
                                    "\" is not a timeout from 1 to 7200 seconds: the server uses " +
                                    std::to_string(settings_.timeout));
        error.clear();
        for (const std::string &problem : refused)
            error += (error.empty() ? "" : "; ") + problem;
        return refused.empty();
    }

private:
    void Set(const std::string &key, const std::string &value) {
        config_.options.emplace_back(key, value);
    }
    void SetListen(const std::string &key, const std::string &value) {
        Set(key, value);
        config_.listen.push_back(key + "=" + value);
    }
    void SetTlsContext(const std::string &key, const std::string &value) {
        Set(key, value);
        config_.tls_context.push_back(key + "=" + value);
    }

    bool Listen(std::string &error) {
        int port = 0;
        if (!ParsePort(conf_.szPort, port)) {
            error = std::string("the FTP port \"") + Printable(conf_.szPort) +
                    "\" is not a number from 1 to 65535";
            return false;
        }
        const std::string &address = settings_.listen_address;
        bool external = SendsExternal(conf_.blTransExtIP != 0, settings_.external_address);
        int family = ListeningFamily(address, external);
        if (family == 0) {
            error = "the listening address \"" + Printable(address) + "\" of " + paths_.side_file +
                    " is not an IPv4 or IPv6 address";
            return false;
        }
        SetListen(family == AF_INET ? "listen" : "listen_ipv6", "YES");
        if (!address.empty())
            SetListen(family == AF_INET ? "listen_address" : "listen_address6", address);
        else if (auto note = Ipv6NotServedNote(address, external))
            config_.notes.push_back(*note);
        else if (family == AF_INET)
            config_.notes.push_back("IPv6 is not available: every IPv4 address is served");
        SetListen("listen_port", std::to_string(port));
        Set("background", "NO");
        return true;
    }

    bool Logins(std::string &error) {
        // Without the module no login could be confined at all.
        if (std::string problem = SessionModuleProblem(kPamServiceFile, VARN_PAM_MODULEDIR);
            !problem.empty()) {
            error = problem + ": no login could be confined";
            return false;
        }
        Set("pam_service_name", kPamService);
        Set("session_support", "YES");
        config_.session_dir = paths_.session_dir;
        // vsftpd's system-call filter kills its own processes on this system's C library.
        Set("seccomp_sandbox", "NO");
        if (auto problem = BannerProblem(settings_.banner)) {
            config_.warnings.push_back("the greeting \"" + Printable(settings_.banner) + "\" of " +
                                       kBannerKey + " cannot be sent: " + *problem +
                                       "; the default one is");
            Set("ftpd_banner", kDefaultBanner);
        } else {
            Set("ftpd_banner", settings_.banner.empty() ? kDefaultBanner : settings_.banner);
        }
        Set("local_enable", "YES");
        Set("write_enable", "YES");
        // Nothing of these may make vsftpd look names up or open files inside a login's
        // (possibly writable) root.
        Set("text_userdb_names", "NO");
        Set("chown_uploads", "NO");
        Set("tcp_wrappers", "NO");
        Set("setproctitle_enable", "NO");
        Set("dirmessage_enable", "NO");
        Set("ls_recurse_enable", "NO");
        return true;
    }

    bool Anonymous(std::string &error) {
        // vsftpd lets anonymous logins in without the session module, which checks the client
        // list: none is served while one is set.
        ClientLists clients;
        if (!ReadClientLists(clients, error))
            return false;
        if (conf_.blAnonymousLogin == 0 && !settings_.anonymous_upload.empty())
            config_.notes.push_back("an anonymous upload folder is set, but anonymous login is "
                                    "off");
        bool on = conf_.blAnonymousLogin != 0 && clients.empty();
        if (conf_.blAnonymousLogin != 0 && !on)
            config_.notes.push_back("anonymous login is on, but no anonymous login is served "
                                    "while an FTP client list is set: vsftpd would let it in "
                                    "without checking the client's address");
        Set("anonymous_enable", YesNo(on));
        if (!on)
            return true;
        std::string root = conf_.szAnonymousRoot;
        if (!root.empty()) {
            if (const char *problem = DirectoryProblem(root)) {
                error = "the anonymous root \"" + Printable(root) + "\" cannot be used: " + problem;
                return false;
            }
            Set("anon_root", root);
            if (!IsDirectory(root))
                config_.warnings.push_back("the anonymous root " + Printable(root) +
                                           " is not a directory: anonymous logins will fail");
        } else {
            config_.notes.push_back("no anonymous root is set: anonymous logins see the home "
                                    "directory of the account ftp");
        }
        if (auto writable = AnonymousRootWritable(root))
            config_.warnings.push_back(*writable +
                                       ", which vsftpd refuses as the root of an anonymous login: "
                                       "anonymous logins will fail; make it not writable by that "
                                       "account");
        AnonymousUpload(root);
        Set("anon_mkdir_write_enable", "NO");
        Set("anon_other_write_enable", "NO");
        if (conf_.blAnonymousChroot == 0)
            config_.notes.push_back("anonymous chroot is off, but vsftpd confines every "
                                    "anonymous login to the anonymous root all the same");
        return true;
    }

    bool Limits(std::string &error) {
        if (conf_.nMaxUploadRate < 0 || conf_.nMaxDownloadRate < 0)
            error = "a transfer rate limit is negative (upload " +
                    std::to_string(conf_.nMaxUploadRate) + ", download " +
                    std::to_string(conf_.nMaxDownloadRate) + ")";
        if (conf_.nMaxConnPerIP < 0)
            error += (error.empty() ? "" : "; ") +
                     std::string("the connection limit per address is negative (") +
                     std::to_string(conf_.nMaxConnPerIP) + ")";
        if (!error.empty())
            return false;
        // vsftpd has one rate for both directions: the stricter limit serves for both.
        int rate = 0;
        if (conf_.blFlowControl != 0) {
            for (int limit : {conf_.nMaxUploadRate, conf_.nMaxDownloadRate})
                if (limit > 0 && (rate == 0 || limit < rate))
                    rate = limit;
            if (conf_.nMaxUploadRate != conf_.nMaxDownloadRate && conf_.nMaxUploadRate > 0 &&
                conf_.nMaxDownloadRate > 0)
                config_.notes.push_back(
                    "vsftpd has one rate limit for both directions: " + std::to_string(rate) +
                    " bytes per second applies to "
                    "uploads and downloads");
        }
        Set("local_max_rate", std::to_string(rate));
        Set("anon_max_rate", std::to_string(rate));
        Set("max_per_ip", std::to_string(conf_.nMaxConnPerIP));
        int clients = 0;
        if (!settings_.max_clients.empty() &&
            !ParseNumber(settings_.max_clients, 0, kLargestClientLimit, clients)) {
            error = std::string("the limit on clients \"") + Printable(settings_.max_clients) +
                    "\" of " + kMaxClientsKey + " is not a number from 0 to " +
                    std::to_string(kLargestClientLimit);
            return false;
        }
        Set("max_clients", std::to_string(clients));
        Set("idle_session_timeout", std::to_string(settings_.timeout));
        return true;
    }

    bool DataConnections(std::string &error) {
        Set("pasv_enable", "YES");
        int low = conf_.nLowPort, high = conf_.nHighPort;
        // Two zeros mean that no range is set: both keys are left out and vsftpd chooses the
        // ports. One zero, as in 50000-0, enters the check and is refused.
        if (low != 0 || high != 0) {
            if (low <= 1024 || high <= 1024 || low > 65535 || high > 65535 || low > high) {
                error = "the passive port range " + std::to_string(low) + "-" +
                        std::to_string(high) + " is not a range of ports from 1025 to 65535";
                return false;
            }
            Set("pasv_min_port", std::to_string(low));
            Set("pasv_max_port", std::to_string(high));
        }
        if (conf_.blTransExtIP != 0) {
            // A missing address is only noted, as passive mode still works with the local one. An
            // address that is given but unusable fails the build, since clients would be sent to
            // the wrong place. The listening address goes into that check because the two have to
            // fit together.
            const std::string &external = settings_.external_address;
            if (external.empty()) {
                config_.notes.push_back(
                    "the external IP switch is on, but " + paths_.side_file +
                    " names no external_address: passive replies carry the local address");
            } else if (auto problem = ExternalAddressProblem(settings_.listen_address, external)) {
                error = "the external address \"" + Printable(external) + "\" of " +
                        paths_.side_file + " cannot be sent in passive replies: " + *problem;
                return false;
            } else {
                Set("pasv_address", external);
            }
        }
        Set("port_enable", "YES");
        // Port 20 is a privileged port; without it, active data connections need no privilege to
        // bind their local end.
        Set("connect_from_port_20", "NO");
        // FXP: data connections to and from an address other than the client's.
        bool fxp = conf_.blEnableFXP != 0;
        // One switch sets both options because a transfer between two servers uses PORT on one and
        // PASV on the other, and this server may be on either side.
        Set("port_promiscuous", YesNo(fxp));
        Set("pasv_promiscuous", YesNo(fxp));
        return true;
    }

    bool Transfers(std::string & /*error*/) {
        Set("file_open_mode", "0666");
        char mask[8];
        std::snprintf(mask, sizeof mask, "%03o",
                      static_cast<unsigned>(confinement::UploadUmask(settings_.umask_enabled)));
        Set("local_umask", mask);
        Set("ascii_upload_enable", YesNo(settings_.ascii_enabled));
        Set("ascii_download_enable", YesNo(settings_.ascii_enabled));
        if (!settings_.ascii_enabled)
            config_.notes.push_back("ASCII mode is off, which vsftpd honours only in part: it "
                                    "cannot refuse TYPE A, and transfers every file unchanged "
                                    "in it, as in binary mode");
        Set("utf8_filesystem", YesNo(conf_.blSupportUTF8 != 0));
        if (!settings_.use_utf8)
            config_.notes.push_back("ftp_use_utf8 is off, but vsftpd cannot convert file names: "
                                    "they pass unchanged, as stored");
        bool log = conf_.blXferLog != 0;
        Set("xferlog_enable", YesNo(log));
        if (log) {
            Set("xferlog_std_format", "YES");
            Set("xferlog_file", paths_.xferlog);
        }
        return true;
    }

    bool Tls(std::string &error) {
        // A data connection must resume the control connection's TLS session, so that no one
        // else can take the connection over; clients that cannot (Python's ftplib) fail every
        // transfer with "522 SSL connection failed: session reuse required". The side file
        // may turn that off.
        bool reuse = true;
        if (!ParseYesNo(settings_.tls_reuse, reuse)) {
            error = std::string("the value \"") + Printable(settings_.tls_reuse) + "\" of " +
                    kTlsReuseKey + " in " + paths_.side_file + " is not yes or no";
            return false;
        }
        bool plain = settings_.mode == ServiceMode::Plain;
        if (plain) {
            Set("ssl_enable", "NO");
            if (settings_.fips_enabled)
                config_.notes.push_back("FIPS mode is on, but ftpd-ssl is not enabled: logins "
                                        "and transfers are not encrypted");
            return true;
        }
        bool required = settings_.mode == ServiceMode::Tls;
        SetTlsContext("ssl_enable", "YES");
        SetTlsContext("rsa_cert_file", paths_.certificate);
        SetTlsContext("rsa_private_key_file", paths_.private_key);
        Set("implicit_ssl", "NO");
        SetTlsContext("ssl_sslv2", "NO");
        SetTlsContext("ssl_sslv3", "NO");
        SetTlsContext("ssl_tlsv1", "YES");
        SetTlsContext("ssl_ciphers", settings_.fips_enabled ? kFipsCiphers : kCiphers);
        config_.tls_context.push_back("certificate file " + FileIdentity(paths_.certificate));
        config_.tls_context.push_back("key file " + FileIdentity(paths_.private_key));
        CertificateExpiry();
        Set("allow_anon_ssl", "YES");
        Set("require_ssl_reuse", YesNo(reuse));
        for (const char *key : {"force_local_logins_ssl", "force_local_data_ssl",
                                "force_anon_logins_ssl", "force_anon_data_ssl"})
            Set(key, YesNo(required));
        if (settings_.fips_enabled)
            config_.notes.push_back("FIPS mode limits TLS 1.2 to FIPS-approved AES-GCM suites; "
                                    "the TLS 1.3 suites are OpenSSL's and the OpenSSL module is "
                                    "not a validated FIPS module");
        return true;
    }

    // Anonymous logins may upload into the upload folder alone: vsftpd lets them write
    // wherever the account may, and the anonymous root is never writable (it refuses such a
    // root), so the folder must be the account's to write and no other directory should be.
    // An upload is stored for the account alone (anon_umask 077, and anonymous logins download
    // only what everyone may read): a drop box, never a place to share files through.
    void AnonymousUpload(const std::string &root) {
        const std::string &folder = settings_.anonymous_upload;
        if (folder.empty()) {
            Set("anon_upload_enable", "NO");
            return;
        }
        if (auto problem = UploadFolderProblem(root, folder)) {
            config_.warnings.push_back("the anonymous upload folder cannot be used: " + *problem +
                                       "; anonymous uploads are refused");
            Set("anon_upload_enable", "NO");
            return;
        }
        Set("anon_upload_enable", "YES");
        Set("anon_umask", "077");
        Set("anon_world_readable_only", "YES");
        for (const std::string &other : OtherWritableDirectories(root, folder, 5))
            config_.warnings.push_back(Printable(other) + " is writable by the account " +
                                       kAnonymousAccount +
                                       ": anonymous logins may upload there too, not only into "
                                       "the upload folder");
    }

    // A certificate about to end, or ended, still serves: a warning says when.
    void CertificateExpiry() {
        Certificate certificate;
        std::string unreadable; // the trial run says why vsftpd cannot load it
        if (!ReadCertificate(paths_.certificate, certificate, unreadable))
            return;
        if (auto warning = ExpiryWarning(certificate, std::time(nullptr)))
            config_.warnings.push_back("the TLS certificate " + paths_.certificate + ": " +
                                       *warning +
                                       " (varnftp certificate install or generate replaces it)");
    }

    const FtpSettings &settings_;
    const FTPCONF &conf_;
    const Paths &paths_;
    ServerConfig &config_;
};

// No spaces around the equals sign: vsftpd treats them as an error.
void AppendOption(std::string &out, const std::string &key, const std::string &value) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
}

} // namespace

bool BuildConfig(const FtpSettings &settings, const Paths &paths, ServerConfig &config,
                 std::string &error) {
    // When a step fails, `config` keeps what the earlier steps appended, so the caller must not
    // use it after a false.
    return Builder(settings, paths, config).Build(error);
}

std::string RenderMain(const ServerConfig &config, const std::string &generation_dir,
                       int trial_port) {
    std::string out =
        "# vsftpd configuration of the appliance's FTP service, written by varnftpdconf from\n"
        "# the FTP settings. Changes made here are lost at the next reload.\n";
    if (trial_port > 0)
        out += "# A trial run: it only shows that vsftpd accepts the configuration.\n";
    for (const auto &[key, value] : config.options) {
        bool listen_option = key == "listen" || key == "listen_ipv6" || key == "listen_address" ||
                             key == "listen_address6" || key == "listen_port";
        // The configured listening options are dropped, not overridden, because a leftover
        // listen_ipv6=YES would clash with the listen=YES added below. The other options are
        // rendered as for the real server, so the trial tests the same values.
        if (trial_port > 0 && listen_option)
            continue;
        AppendOption(out, key, value);
    }
    // Each generation has an empty directory of its own, so that a reload never changes the
    // one a running session was confined to before its login.
    AppendOption(out, "secure_chroot_dir", generation_dir + "/" + kEmptyDir);
    if (trial_port > 0) {
        // The trial listens on loopback alone, so it cannot be reached from the network and does
        // not compete with the running server for its port.
        AppendOption(out, "listen", "YES");
        AppendOption(out, "listen_address", "127.0.0.1");
        AppendOption(out, "listen_port", std::to_string(trial_port));
    }
    // Every local login is confined to the session's root but those the session's chroot list
    // names; the session module writes both at the login.
    AppendOption(out, "chroot_local_user", "YES");
    // Together with chroot_local_user=YES the list changes its meaning: it names the logins that
    // are not confined. Changing either option alone would turn the confinement round.
    AppendOption(out, "chroot_list_enable", "YES");
    AppendOption(out, "chroot_list_file", config.session_dir + "/" + kSessionUnconfined);
    AppendOption(out, "local_root", config.session_dir + "/" + kSessionRoot);
    // vsftpd refuses a root its user can write, where the user could plant the files that the
    // process in the root (and its C library) would open by system path: /etc/passwd,
    // /etc/nsswitch.conf, NSS libraries, zoneinfo. The roots here are homes and shares that
    // their users write. The process in the root runs with the user's ids (the one that stays
    // root never enters it), got the user's entry, groups and time zone before its chroot, and
    // with the options of Logins looks no name up and opens no file there (docs/guide.md).
    AppendOption(out, "allow_writeable_chroot", "YES");
    // Otherwise a "/./" in an account's home directory in the password file would set where the
    // login is confined, in place of the session's root.
    AppendOption(out, "passwd_chroot_enable", "NO");
    return out;
}

} // namespace varn::vsftpd
