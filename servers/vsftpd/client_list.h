// The FTP client list: which client addresses may log in, as two keys of /etc/varninfo.conf
// that the command writes (ftpallowclients, ftpdenyclients), each a comma-separated list of
// IPv4 or IPv6 addresses and networks (192.168.1.0/24, 2001:db8::/32).
//
// A client is admitted while the allow list is empty or holds its address, and the deny list
// does not. An IPv4 client that reaches a dual-stack socket (::ffff:a.b.c.d) is compared as
// a.b.c.d. The session module checks every local login against the lists, at the login;
// vsftpd lets anonymous logins in without the session module, so while either list is set the
// configuration serves no anonymous login (none could be checked).
//
// Failing closed: lists that cannot be read or parsed, and a client address that cannot be
// told, refuse the login. Root's login reads no settings file (it is never confined): the
// lists are not read for it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace varn::vsftpd {

inline constexpr char kAllowClientsKey[] = "ftpallowclients";
inline constexpr char kDenyClientsKey[] = "ftpdenyclients";

// One address or network: 16 bytes (IPv4 as ::ffff:a.b.c.d) and the prefix length over them.
struct Network {
    std::array<unsigned char, 16> address{};
    int prefix = 128;
};

// A list's entries. An empty text is an empty list.
struct ClientList {
    std::vector<Network> networks;
    bool empty() const { return networks.empty(); }
};

// Parses a list; the reason, naming the entry, when an entry is no address or network written
// as inet_ntop writes it (a network's address without bits beyond its prefix).
std::optional<std::string> ParseClientList(const std::string &text, ClientList &list);

// The list as it is stored: its entries in their canonical form, comma-separated.
std::string ClientListText(const ClientList &list);

// The two lists, read from the settings file. False, with `error`, when they cannot be read
// or parsed.
struct ClientLists {
    ClientList allow, deny;
    bool empty() const { return allow.empty() && deny.empty(); }
};
bool ReadClientLists(ClientLists &lists, std::string &error);

// Why `client` (an address as text, as the server has it) may not log in; nothing when it may.
std::optional<std::string> ClientRefusal(const ClientLists &lists, const std::string &client);

} // namespace varn::vsftpd
