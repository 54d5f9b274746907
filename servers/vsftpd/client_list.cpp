/*
 * Parses the FTP client allow and deny lists and decides with them whether a client address may
 * log in. Addresses become 16 bytes, IPv4 in its mapped form with its prefix length raised by 96,
 * so that one bit comparison serves both families. ReadClientLists fills both lists from the
 * settings through ParseClientList; ClientRefusal then brings the client's text into the same form
 * and tests it. ClientListText goes the other way, from a parsed list to text.
 */
#include "vsftpd/client_list.h"

#include <arpa/inet.h>
#include <cstring>
#include <tuple>

#include "confinement/report_text.h"
#include "varncore.h"
#include "vsftpd/settings.h"

namespace varn::vsftpd {
namespace {

using varn::confinement::Printable;

// An address literal as 16 bytes, IPv4 mapped; false when it is none.
bool ParseAddress(const std::string &text, std::array<unsigned char, 16> &address, bool &v4) {
    unsigned char buffer[16];
    v4 = ::inet_pton(AF_INET, text.c_str(), buffer) == 1;
    if (v4) {
        address.fill(0);
        address[10] = address[11] = 0xff;
        std::memcpy(address.data() + 12, buffer, 4);
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), buffer) != 1)
        return false;
    std::memcpy(address.data(), buffer, 16);
    return true;
}

std::string AddressText(const std::array<unsigned char, 16> &address, bool v4) {
    char text[INET6_ADDRSTRLEN];
    if (v4)
        ::inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
    else
        ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return text;
}

bool IsMapped(const std::array<unsigned char, 16> &address) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address.data(), prefix, 12) == 0;
}

bool Within(const std::array<unsigned char, 16> &address, const Network &network) {
    for (int bit = 0; bit < network.prefix; ++bit) {
        int mask = 0x80 >> (bit % 8);
        if ((address[bit / 8] & mask) != (network.address[bit / 8] & mask))
            return false;
    }
    return true;
}

bool Holds(const ClientList &list, const std::array<unsigned char, 16> &address) {
    for (const Network &network : list.networks)
        if (Within(address, network))
            return true;
    return false;
}

std::string Trimmed(const std::string &text) {
    size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos)
        return "";
    return text.substr(start, text.find_last_not_of(' ') - start + 1);
}

} // namespace

// On a problem the list keeps the entries parsed before the bad one, so it is usable only when
// nothing is returned.
std::optional<std::string> ParseClientList(const std::string &text, ClientList &list) {
    list = ClientList{};
    size_t start = 0;
    // A start one past the end finishes the loop. After a trailing comma start equals the size, so
    // one more round runs and refuses the empty entry; only a text that is blank as a whole is an
    // empty list.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string entry = Trimmed(text.substr(start, comma - start));
        start = comma == std::string::npos ? text.size() + 1 : comma + 1;
        if (entry.empty()) {
            if (Trimmed(text).empty())
                return std::nullopt;
            return std::string("an entry of the list is empty");
        }
        Network network;
        size_t slash = entry.find('/');
        bool v4 = false;
        if (!ParseAddress(entry.substr(0, slash), network.address, v4))
            return "'" + Printable(entry) + "' is no IPv4 or IPv6 address or network";
        int bits = v4 ? 32 : 128;
        if (slash != std::string::npos) {
            std::string length = entry.substr(slash + 1);
            // At most three digits get as far as stoi, so it cannot overflow. A leading zero is
            // refused: /24 passes, /024 does not.
            if (length.empty() || length.size() > 3 ||
                length.find_first_not_of("0123456789") != std::string::npos ||
                (length.size() > 1 && length[0] == '0') || std::stoi(length) > bits)
                return "'" + Printable(entry) + "' has no prefix length from 0 to " +
                       std::to_string(bits);
            bits = std::stoi(length);
        }
        network.prefix = bits + (v4 ? 96 : 0);
        Network base = network;
        for (int bit = network.prefix; bit < 128; ++bit)
            base.address[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
        std::string canonical = AddressText(network.address, v4) +
                                (slash == std::string::npos ? "" : "/" + std::to_string(bits));
        if (base.address != network.address || canonical != entry)
            return "'" + Printable(entry) + "' must be written as " +
                   (base.address != network.address
                        ? "its network's address, " + AddressText(base.address, v4) + "/" +
                              std::to_string(bits)
                        : canonical);
        list.networks.push_back(network);
    }
    return std::nullopt;
}

std::string ClientListText(const ClientList &list) {
    std::string text;
    for (const Network &network : list.networks) {
        bool v4 = network.prefix >= 96 && IsMapped(network.address);
        int bits = v4 ? network.prefix - 96 : network.prefix;
        text += (text.empty() ? "" : ",") + AddressText(network.address, v4) +
                (bits == (v4 ? 32 : 128) ? "" : "/" + std::to_string(bits));
    }
    return text;
}

bool ReadClientLists(ClientLists &lists, std::string &error) {
    std::string allow, deny;
    if (!SettingsValue(kAllowClientsKey, allow, error) ||
        !SettingsValue(kDenyClientsKey, deny, error))
        return false;
    // The tuples hold references, so parsing fills lists.allow and lists.deny themselves.
    for (auto [key, text, list] : {std::tuple<const char *, std::string &, ClientList &>{
                                       kAllowClientsKey, allow, lists.allow},
                                   {kDenyClientsKey, deny, lists.deny}})
        if (auto problem = ParseClientList(text, list)) {
            error = std::string("the FTP client list ") + key + " of " + VLIBC_INFO_FILE +
                    " cannot be used: " + *problem;
            return false;
        }
    return true;
}

std::optional<std::string> ClientRefusal(const ClientLists &lists, const std::string &client) {
    // Tested before the address is parsed: without lists, even a client whose address cannot be
    // told is admitted.
    if (lists.empty())
        return std::nullopt;
    std::array<unsigned char, 16> address{};
    bool v4 = false;
    if (!ParseAddress(client, address, v4))
        return "the client's address \"" + Printable(client) +
               "\" cannot be told, and the FTP client list admits only known addresses";
    if (!lists.allow.empty() && !Holds(lists.allow, address))
        return "the client address " + client + " is not in the FTP client allow list (" +
               std::string(kAllowClientsKey) + ")";
    if (Holds(lists.deny, address))
        return "the client address " + client + " is in the FTP client deny list (" +
               std::string(kDenyClientsKey) + ")";
    return std::nullopt;
}

} // namespace varn::vsftpd
