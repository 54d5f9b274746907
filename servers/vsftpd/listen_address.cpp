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

bool SendsExternal(bool switch_on, const std::string &external) {
    return switch_on && AddressFamily(external) == AF_INET;
}

int ListeningFamily(const std::string &listen_address, bool sends_external) {
    if (listen_address.empty())
        return !sends_external && DualStackAvailable() ? AF_INET6 : AF_INET;
    return AddressFamily(listen_address);
}

std::optional<std::string> Ipv6NotServedNote(const std::string &listen_address,
                                             bool sends_external) {
    if (!listen_address.empty() || !sends_external || !DualStackAvailable())
        return std::nullopt;
    return std::string("IPv6 is not served while the external IP switch is on: the server "
                       "listens on every IPv4 address, since vsftpd sends the external address "
                       "in passive replies only from an IPv4 socket");
}

std::optional<std::string> ExternalAddressProblem(const std::string &listen_address,
                                                  const std::string &external) {
    if (AddressFamily(external) != AF_INET)
        return std::string("it is not an IPv4 address (a passive reply carries one)");
    if (listen_address.empty() || AddressFamily(listen_address) != AF_INET6)
        return std::nullopt;
    return "the server listens on the IPv6 address " + listen_address +
           ", where vsftpd answers PASV with 0,0,0,0 whatever the external address; listen "
           "on an IPv4 address, or on every address, instead";
}

} // namespace varn::vsftpd
