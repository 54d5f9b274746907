/*
 * Works out which kind of socket vsftpd will listen on, and whether an external address can be
 * announced from it. ListeningFamily takes a given address's own family or, when none is given,
 * asks /proc; ExternalAddressProblem rests on its answer. Nothing is cached, so the answer for an
 * empty address follows the system's IPv6 settings at each call.
 */
#include "vsftpd/listen_address.h"

#include <arpa/inet.h>
#include <fstream>
#include <sys/socket.h>

namespace varn::vsftpd {
namespace {

// IPv6 present and IPv6 sockets not bound to IPv6 only.
bool DualStackAvailable() {
    // Each line stands for an IPv6 address of an interface, so a missing or empty file means that
    // IPv6 is not in use.
    std::ifstream interfaces("/proc/net/if_inet6");
    std::string line;
    if (!interfaces || !std::getline(interfaces, line))
        return false;
    std::ifstream v6only("/proc/sys/net/ipv6/bindv6only");
    std::string value;
    return v6only && std::getline(v6only, value) && value == "0";
}

} // namespace

int AddressFamily(const std::string &text) {
    // Sixteen bytes hold the longer, IPv6 result; only the success of the conversion is used.
    unsigned char buffer[16];
    if (::inet_pton(AF_INET, text.c_str(), buffer) == 1)
        return AF_INET;
    if (::inet_pton(AF_INET6, text.c_str(), buffer) == 1)
        return AF_INET6;
    return 0;
}

int ListeningFamily(const std::string &listen_address) {
    if (listen_address.empty())
        return DualStackAvailable() ? AF_INET6 : AF_INET;
    return AddressFamily(listen_address);
}

std::optional<std::string> ExternalAddressProblem(const std::string &listen_address,
                                                  const std::string &external) {
    if (AddressFamily(external) != AF_INET)
        return std::string("it is not an IPv4 address (a passive reply carries one)");
    // Family 0, from text that is no address, also leaves here without a finding.
    if (ListeningFamily(listen_address) != AF_INET6)
        return std::nullopt;
    if (!listen_address.empty())
        return "the server listens on the IPv6 address " + listen_address +
               ", where vsftpd answers PASV with 0,0,0,0 whatever the external address; listen "
               "on an IPv4 address instead";
    return std::string(
        "the server listens on every address, IPv4 and IPv6 on one socket, where vsftpd "
        "answers PASV with 0,0,0,0 whatever the external address (it sends it only from an "
        "IPv4 socket), and a second server for IPv6 cannot share the port (vsftpd's IPv6 "
        "socket takes IPv4 too); listen on every IPv4 address (0.0.0.0) or on one IPv4 "
        "address instead");
}

} // namespace varn::vsftpd
