// The addresses of the side file /etc/varn/ftpd.conf: where the FTP server listens, and the
// external address its passive replies carry. Shared by the configuration generator and the
// command that sets them, so that both refuse the same.
#pragma once

#include <optional>
#include <string>

namespace varn::vsftpd {

// AF_INET or AF_INET6 for an address literal (inet_pton's forms), 0 for anything else.
int AddressFamily(const std::string &text);

// Whether passive replies carry the external address: the external IP switch is on and the
// side file names an IPv4 address.
bool SendsExternal(bool switch_on, const std::string &external);

// The family of the socket vsftpd listens on for `listen_address` (empty: every address): a
// literal's own family; for every address one IPv6 socket that takes IPv4 too, where the
// system has IPv6 and does not bind IPv6 sockets to IPv6 only, else IPv4. While passive replies
// carry an external address (`sends_external`), every address is served by an IPv4 socket:
// vsftpd puts the external address into a PASV reply only there. 0 when `listen_address` is no
// address.
int ListeningFamily(const std::string &listen_address, bool sends_external = false);

// The note that IPv6 is not served, when every address is asked for while passive replies
// carry an external address on a system that has IPv6; nothing otherwise.
std::optional<std::string> Ipv6NotServedNote(const std::string &listen_address,
                                             bool sends_external);

// Why passive replies cannot carry `external` while the server listens on `listen_address`,
// or nothing when they can. vsftpd puts pasv_address into a PASV reply only on an IPv4 socket:
// on an IPv6 one (IPv4 clients arriving as mapped addresses) it answers 0,0,0,0, so an IPv6
// listening address cannot carry it; every address can, served by IPv4 alone then.
std::optional<std::string> ExternalAddressProblem(const std::string &listen_address,
                                                  const std::string &external);

} // namespace varn::vsftpd
