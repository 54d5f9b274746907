// varnftp ftp listen|external|tls-reuse: the FTP server's settings that the library does not
// hold, kept in the side file /etc/varn/ftpd.conf (address, external_address,
// require_tls_reuse), which the server's configuration is built from.
//
//   varnftp ftp listen [ADDRESS|all]     the listening address; all: every address
//   varnftp ftp external [ADDRESS|none]  the IPv4 address passive replies carry while the
//                                        external IP switch (trans-ext-ip) is on
//   varnftp ftp tls-reuse [on|off]       whether FTPS data connections must resume the
//                                        control connection's TLS session
//
// Each shows the value without an argument. A new value is checked first: an address in the
// form the server reads, and an external address that passive replies can carry from where
// the server listens. A running server is reloaded (restarted for a new listening address).
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>

#include "after_change.h"
#include "ftp_side.h"
#include "groups.h"
#include "validate.h"
#include "varnftp.h"
#include "vsftpd/listen_address.h"
#include "vsftpd/paths.h"
#include "vsftpd/settings.h"

namespace varncli {
namespace {

using varn::vsftpd::kSideFile;

// Names the file in failure reports; the settings themselves are read through VARNFTPConfGet,
// which is not given this path.
constexpr char kSettingsFile[] = "/etc/varninfo.conf";

// One value of the side file; nothing, with the failure reported, when it cannot be read.
std::optional<std::string> ReadSide(const Context &ctx, const char *key, int &status) {
    // Starts as an empty string, so a successful call that leaves it alone yields "", which the
    // callers take as "not set".
    char value[256] = "";
    // Clears what an earlier library call left behind, since the Fail below, unlike those that set
    // last_error to false, may report the library's last error.
    VLIBCErrClear();
    if (VLIBCFileGetKeyValue(kSideFile, key, value, sizeof value, 0) < 0) {
        status = Fail(ctx, {.what = "cannot read " + OnDisk(kSideFile),
                            .subject = OnDisk(kSideFile),
                            .reads = {kSideFile}});
        return std::nullopt;
    }
    return std::string(value);
}

// Stores one value, then has a running server follow. The status can therefore be a failure
// although the value is already in the file: the write succeeded and AfterFtpChange did not.
// Either way the callers return it at once and print no result.
int WriteSide(const Context &ctx, const char *key, const std::string &value) {
    VLIBCErrClear();
    // The format puts the value between double quotes and nothing here escapes it, so callers pass
    // a checked address, an empty string, or yes or no.
    if (VLIBCFileSetKeyValue(kSideFile, key, value.c_str(), "%s=\"%s\"\n") < 0)
        return Fail(ctx, {.what = std::string("cannot write ") + key + " to " + OnDisk(kSideFile),
                          .subject = OnDisk(kSideFile),
                          .writes = {kSideFile}});
    return AfterFtpChange(ctx);
}

// Whether the external IP switch is on; nothing, with the failure reported, when the FTP
// settings cannot be read.
std::optional<bool> ExternalSwitch(const Context &ctx, int &status) {
    FTPCONF conf;
    VLIBCErrClear();
    if (VARNFTPConfGet(&conf) < 0) {
        status = Fail(ctx, {.what = "cannot read the FTP settings from " + OnDisk(kSettingsFile),
                            .subject = OnDisk(kSettingsFile),
                            .reads = {kSettingsFile}});
        return std::nullopt;
    }
    return conf.blTransExtIP != 0;
}

// Why the external address cannot go out from the listening address while the switch is on.
Refusal ExternalRefusal(const std::string &listen, const std::string &external) {
    // Listen and External both ask this before they call WriteSide, which is what makes "nothing
    // was written" true. Keep that order.
    auto problem = varn::vsftpd::ExternalAddressProblem(listen, external);
    if (!problem)
        return std::nullopt;
    return "the external address " + Quoted(external) +
           " could not be sent in passive replies while trans-ext-ip is on: " + *problem +
           "; nothing was written";
}

// The listening address in words; `sends_external`: passive replies carry the external
// address, so every address is served by IPv4 alone.
std::string ListenText(const std::string &address, bool sends_external) {
    // An empty address means all; the texts below tell what that amounts to at present.
    if (!address.empty())
        return address;
    // The order matters: an IPv6 listening family covers IPv4 too. Failing that, a note from
    // Ipv6NotServedNote means the external address is what rules IPv6 out, and without one the
    // system is the reason.
    if (varn::vsftpd::ListeningFamily(address, sends_external) == AF_INET6)
        return "all (every IPv4 and IPv6 address)";
    if (varn::vsftpd::Ipv6NotServedNote(address, sends_external))
        return "all (every IPv4 address: IPv6 is not served while trans-ext-ip is on)";
    return "all (every IPv4 address: IPv6 is not available)";
}

// "OLD -> NEW", or "NEW (unchanged)".
void SayChange(const Context &ctx, const std::string &name, const std::string &before,
               const std::string &after) {
    // Compares the texts as they will be shown, so callers must put both through the same wording.
    // With "off" and "on" it says "off -> on"; with "on" twice, "on (unchanged)".
    Say(ctx, name + ": " +
                 (before == after ? Shown(after) + " (unchanged)"
                                  : Shown(before) + " -> " + Shown(after)));
}

// Gives an unset value as JSON null, so a script need not know the words "all" and "none" of the
// text output.
nlohmann::json TextOrNull(const std::string &text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

// Shows or sets the listening address. Everything the check and the wording depend on is read
// before the argument is looked at, so a failed read ends the command with nothing changed.
int Listen(const Context &ctx, const CLI::Option *given, const std::string &argument) {
    int status = kExitOk;
    auto before = ReadSide(ctx, varn::vsftpd::kListenAddressKey, status);
    if (!before)
        return status;
    std::string address = *before;
    auto external = ReadSide(ctx, varn::vsftpd::kExternalAddressKey, status);
    // Each read runs only if the one before it succeeded, so a single failure is reported, and the
    // one test of `on` covers both reads.
    auto on = external ? ExternalSwitch(ctx, status) : std::nullopt;
    if (!on)
        return status;
    // Computed once for the old and the new text: this command changes neither the switch nor the
    // external address.
    const bool sends_external = varn::vsftpd::SendsExternal(*on, *external);
    if (given->count() > 0) {
        // "all" is stored as an empty string, the same value an unset key gives, and skips the
        // address check.
        address = argument == "all" ? "" : argument;
        // The "(or all)" hint is for arguments that are no address whatsoever; one that
        // AddressFamily recognises but the check refuses gets the refusal alone.
        if (!address.empty())
            if (auto refusal = CheckIpAddress("the listening address", address))
                return Refuse(ctx,
                              *refusal + (varn::vsftpd::AddressFamily(address) ? "" : " (or all)"),
                              argument);
        // The pair matters only while the switch is on and an external address is stored. With the
        // switch off, a pair that would not work can be stored; ExternalSwitchRefusal tests it for
        // the switch.
        if (*on && !external->empty())
            if (auto refusal = ExternalRefusal(address, *external))
                return Refuse(ctx, *refusal, argument);
        if (int written = WriteSide(ctx, varn::vsftpd::kListenAddressKey, address);
            written != kExitOk)
            return written;
    }
    // `address` is the new value after a set and the stored one otherwise, so the JSON form is the
    // same for both.
    if (ctx.json)
        PrintJson({{"listen-address", TextOrNull(address)}});
    else if (given->count() > 0)
        SayChange(ctx, "listen", ListenText(*before, sends_external),
                  ListenText(address, sends_external));
    else
        Say(ctx, ListenText(address, sends_external));
    return kExitOk;
}

// The counterpart of Listen: here the external address changes, and the stored listening address
// is what it is checked against.
int External(const Context &ctx, const CLI::Option *given, const std::string &argument) {
    int status = kExitOk;
    auto before = ReadSide(ctx, varn::vsftpd::kExternalAddressKey, status);
    auto on = before ? ExternalSwitch(ctx, status) : std::nullopt;
    if (!on)
        return status;
    std::string address = *before;
    if (given->count() > 0) {
        address = argument == "none" ? "" : argument;
        // Required by CheckAddress as its third argument; the address is stored as text, so
        // nothing here reads the number.
        std::uint32_t ignored = 0;
        if (!address.empty())
            if (auto refusal = CheckAddress("the external address", address, ignored))
                return Refuse(ctx,
                              *refusal + (varn::vsftpd::AddressFamily(address) ? "" : " (or none)"),
                              argument);
        // Read only for a set, since showing the value does not need it, and after the form check,
        // so a malformed argument is refused first.
        auto listen = ReadSide(ctx, varn::vsftpd::kListenAddressKey, status);
        if (!listen)
            return status;
        // Going back to none leaves nothing to send, so it cannot be refused here.
        if (*on && !address.empty())
            if (auto refusal = ExternalRefusal(*listen, address))
                return Refuse(ctx, *refusal, argument);
        if (int written = WriteSide(ctx, varn::vsftpd::kExternalAddressKey, address);
            written != kExitOk)
            return written;
    }
    if (ctx.json) {
        // The switch goes with the address because a stored address has no effect while it is off.
        // The notes below are for the text output.
        PrintJson({{"external-address", TextOrNull(address)}, {"trans-ext-ip", *on}});
        return kExitOk;
    }
    auto shown = [](const std::string &text) { return text.empty() ? "none" : text; };
    if (given->count() > 0)
        SayChange(ctx, "external", shown(*before), shown(address));
    else
        Say(ctx, shown(address));
    // An address without the switch is idle, which is worth saying even when just showing it.
    // Otherwise a change may have cost or restored IPv6, so the note is worked out afresh from
    // what was just written.
    if (!*on && !address.empty())
        Note(ctx, "passive replies carry it only while trans-ext-ip is on (varnftp ftp set "
                  "trans-ext-ip=on)");
    else if (given->count() > 0)
        NoteIpv6NotServed(ctx);
    return kExitOk;
}

int TlsReuse(const Context &ctx, const CLI::Option *given, const std::string &argument) {
    int status = kExitOk;
    auto stored = ReadSide(ctx, varn::vsftpd::kTlsReuseKey, status);
    if (!stored)
        return status;
    // The default when the key is empty: session reuse is required. The test below stops at the
    // empty string, so ParseSwitch does not touch it.
    bool before = true;
    bool readable = stored->empty() || ParseSwitch(*stored, before);
    // A stored value that is neither yes nor no stops a show, but not a set: the set replaces it,
    // as the hint advises.
    if (!readable && given->count() == 0)
        return Fail(ctx,
                    {.what = std::string(varn::vsftpd::kTlsReuseKey) + " in " + OnDisk(kSideFile) +
                             " holds " + Quoted(*stored) + ", neither yes nor no",
                     .subject = OnDisk(kSideFile),
                     .last_error = false,
                     .hint = "set it with varnftp ftp tls-reuse on|off"});
    bool on = before;
    if (given->count() > 0) {
        if (!ParseSwitch(argument, on))
            return Refuse(ctx, "expected on or off, not " + Quoted(argument), argument);
        // The file holds yes or no, while the command line and the output use on and off.
        if (int written = WriteSide(ctx, varn::vsftpd::kTlsReuseKey, on ? "yes" : "no");
            written != kExitOk)
            return written;
    }
    // If the stored text could not be parsed, `before` does not stand for it, so the change line
    // quotes the text itself as the old value.
    auto shown = [](bool value) { return std::string(value ? "on" : "off"); };
    if (ctx.json)
        PrintJson({{"tls-reuse", on}});
    else if (given->count() > 0)
        SayChange(ctx, "tls-reuse", readable ? shown(before) : Quoted(*stored), shown(on));
    else
        Say(ctx, shown(on));
    return kExitOk;
}

using Runner = int (*)(const Context &, const CLI::Option *, const std::string &);

// The shared shape of the three commands: one optional argument, and a runner that tells a set
// from a show by the option's count, not by an empty string.
void AddSideCommand(CLI::App *group, Context &ctx, const char *name, const char *help,
                    const char *argument, const char *argument_help, std::vector<std::string> words,
                    Runner run) {
    auto *command = group->add_subcommand(name, help);
    // The parser fills this string after this function has returned; the callback's copy of the
    // pointer keeps it alive until then.
    auto value = std::make_shared<std::string>();
    CLI::Option *option = command->add_option(argument, *value, argument_help);
    ctx.completion_words[std::string("ftp ") + name] = std::move(words);
    command->callback([&ctx, option, value, run] {
        ctx.Run([&ctx, option, value, run] { return run(ctx, option, *value); });
    });
}

} // namespace

// Returns nothing in two cases that only `status` tells apart: kExitOk means the switch may be on,
// another value means a read failed and was reported. The text promises that nothing was written,
// so call it before the settings are saved.
Refusal ExternalSwitchRefusal(const Context &ctx, int &status) {
    status = kExitOk;
    auto external = ReadSide(ctx, varn::vsftpd::kExternalAddressKey, status);
    auto listen = external ? ReadSide(ctx, varn::vsftpd::kListenAddressKey, status) : std::nullopt;
    // `listen` holds a value only if `external` does, so testing it first makes the dereference
    // valid. Without an external address there is nothing to refuse.
    if (!listen || external->empty())
        return std::nullopt;
    auto problem = varn::vsftpd::ExternalAddressProblem(*listen, *external);
    if (!problem)
        return std::nullopt;
    return "trans-ext-ip cannot be on: the external address " + Quoted(*external) + " of " +
           OnDisk(kSideFile) + " could not be sent in passive replies: " + *problem +
           " (varnftp ftp listen); nothing was written";
}

// Reads the stored values itself instead of through ReadSide, because a failed read must stay
// silent here: the change is done, and a missing note should not turn it into a failure. Call it
// after the write, or it judges the old values.
void NoteIpv6NotServed(const Context &ctx) {
    char listen[256] = "", external[256] = "";
    FTPCONF conf;
    if (VLIBCFileGetKeyValue(kSideFile, varn::vsftpd::kListenAddressKey, listen, sizeof listen, 0) <
            0 ||
        VLIBCFileGetKeyValue(kSideFile, varn::vsftpd::kExternalAddressKey, external,
                             sizeof external, 0) < 0 ||
        VARNFTPConfGet(&conf) < 0)
        return;
    if (auto note = varn::vsftpd::Ipv6NotServedNote(
            listen, varn::vsftpd::SendsExternal(conf.blTransExtIP != 0, external)))
        Note(ctx, *note);
}

void AddFtpSideGroup(CLI::App &app, Context &ctx) {
    // The same name and help text as in AddFtpServiceGroup, since both add their commands to the
    // ftp group; change them together.
    auto *group = Group(app, "ftp", "The FTP server, its settings and the shares open to FTP");
    AddSideCommand(group, ctx, "listen", "Show or set the address the FTP server listens on",
                   "ADDRESS", "an IPv4 or IPv6 address, or all; omitted: show it", {"all"}, Listen);
    AddSideCommand(group, ctx, "external",
                   "Show or set the external address passive replies carry (trans-ext-ip)",
                   "ADDRESS", "an IPv4 address, or none; omitted: show it", {"none"}, External);
    AddSideCommand(group, ctx, "tls-reuse",
                   "Show or set whether FTPS data connections must reuse the TLS session", "STATE",
                   "on or off; omitted: show it", {"on", "off"}, TlsReuse);
}

} // namespace varncli
