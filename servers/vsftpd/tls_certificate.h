// The FTP server's TLS certificate and private key (/etc/varn/ssl/ftpd.crt and ftpd.key): read,
// checked as a pair, installed and generated, with the openssl command line. Shared by the
// configuration generator (the first start that serves TLS makes a self-signed pair; every
// check warns of one about to expire) and the command (varnftp certificate).
//
// A key is only ever handled as a file: written 0600 and root's, atomically and durably, never
// printed, and no output of openssl about a key file is shown (it could quote it).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "vsftpd/paths.h"

namespace varn::vsftpd {

inline constexpr int kExpiryWarningDays = 30; // a certificate this close to its end is warned of
inline constexpr int kSelfSignedDays = 3650;  // how long a generated certificate is valid
inline constexpr int kLongestDays = 36500;

struct Certificate {
    std::string subject, issuer;    // as openssl prints them ("CN = ftp.example")
    std::vector<std::string> names; // the subjectAltName entries ("DNS:ftp.example")
    std::time_t not_before = 0, not_after = 0;
    std::string fingerprint;  // SHA-256, as openssl prints it ("AB:CD:...")
    int count = 0;            // certificates in the file: it, then its chain
    bool self_signed = false; // issued by its own subject
};

// Reads the first certificate of a PEM file, and counts those after it. False with `error`.
bool ReadCertificate(const std::string &path, Certificate &certificate, std::string &error);

// A time as "2027-01-14T19:51:49Z".
std::string TimeText(std::time_t time);

// Whole days from `now` to the certificate's end (negative once it has ended).
long DaysLeft(const Certificate &certificate, std::time_t now);

// Why the certificate cannot be served at `now` (it has ended, or not begun), in words;
// nothing when it can.
std::optional<std::string> ValidityProblem(const Certificate &certificate, std::time_t now);

// That the certificate ends within kExpiryWarningDays days of `now`, or has ended, in words;
// nothing otherwise.
std::optional<std::string> ExpiryWarning(const Certificate &certificate, std::time_t now);

// Whether a name can stand in a certificate for the host: a DNS name (letters, digits, '-' and
// '.', no label empty) or an IP address.
bool IsCertificateName(const std::string &name);

// The host's name as a self-signed certificate names it: the node name when it is a DNS name,
// localhost otherwise.
std::string HostName();

// What checking a candidate pair found.
struct PairCheck {
    Certificate certificate;
    std::vector<std::string> refusals; // what makes the pair unfit: nothing is installed
    std::vector<std::string> warnings; // what clients will notice, though it serves
};

// Checks the PEM texts of a certificate file (the certificate, then its chain) and of a key
// file as a pair the server can serve to clients connecting as `name` (empty: no name
// check): a certificate file openssl reads and that holds no private key, a key it reads
// without a passphrase and that belongs to the certificate (an RSA key of 2048 bits or more),
// a chain from the certificate to an authority this system trusts (or a self-signed
// certificate), a validity that has begun and not ended; warnings for an authority this
// system does not know, an end within kExpiryWarningDays days, a name the certificate does not
// cover. Then, when nothing refused it and `install` is set, installs the pair as the server's.
// `installed` tells whether it was. False, with `error`, when the checks or the installation
// could not be done.
bool CheckPair(const Paths &paths, const std::string &certificate_pem, const std::string &key_pem,
               const std::string &name, bool install, PairCheck &check, bool &installed,
               std::string &error);

// Makes a self-signed pair for `name` (RSA 2048, SHA-256, the name as subject and
// subjectAltName), valid `days` days from now, and installs it as the server's.
bool GeneratePair(const Paths &paths, const std::string &name, int days, Certificate &made,
                  std::string &error);

} // namespace varn::vsftpd
