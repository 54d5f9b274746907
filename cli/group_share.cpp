// varnftp share list|add|set|remove: the share registry /etc/varn/shares.conf of the
// platform's account and share directory: each share's folder and the accounts denied,
// reading and writing (common/share_registry_text.h gives the file's format).
//
//   varnftp share list
//   varnftp share add NAME PATH [--deny NAMES] [--read NAMES] [--write NAMES]
//   varnftp share set NAME KEY=VALUE...    KEY one of path, deny, read, write
//   varnftp share remove NAME
//
// Account lists are names separated by commas. An edit reads the file, changes the share's
// section (every section of its name: a name given twice is one share) and keeps every other
// line as it stands, then replaces the file whole under a lock beside it
// (/etc/varn/shares.conf.lock). A
// share that a chroot rule names cannot be removed: the rule would refuse the logins it
// decides for.
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "after_change.h"
#include "common/durable_file.h"
#include "common/ini_line.h"
#include "common/lock_file.h"
#include "common/share_registry_text.h"
#include "confinement/report_text.h"
#include "groups.h"
#include "platform/internal/guards.h"
#include "platform/internal/system_file.h"
#include "rules.h"
#include "validate.h"
#include "varnsdk.h"

namespace varncli {
namespace {

// Lists and edits a share registry kept as an INI file. Registry holds the file as lines and edits
// by copying the lines it keeps, so whatever an edit does not concern is written back as it was.
// Add, SetKeys and Remove check what they can beforehand, then pass a lambda to EditRegistry,
// which takes the lock, reads, calls the lambda, replaces the file and has the FTP server follow.
// Whether a share exists is tested inside the lambda, since the answer must hold for the text
// being edited. Success is printed after EditRegistry has returned kExitOk.
constexpr char kRegistry[] = "/etc/varn/shares.conf";
constexpr char kLock[] = "/etc/varn/shares.conf.lock"; // beside it, as the rule file's
// Five seconds, after which the edit gives up and reports who is in the way as far as errno tells.
constexpr int kLockWaitMs = 5000;

// The keys SetKeys accepts. Its lambda `field` treats whatever is not path, deny or read as write,
// so a new key has to be added there as well.
const char *const kKeys[] = {"path", "deny", "read", "write"};

// The registry's lines as they stand, and the share sections among them.
class Registry {
public:
    // The newline is a terminator, not a separator: "a\nb" and "a\nb\n" both give two lines, and
    // an empty text gives none. Blank lines within the text are kept as empty strings.
    explicit Registry(const std::string &text) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // For a last line without a newline, end is npos and the count is far too large;
            // substr then stops at the end of the text.
            lines_.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
    }

    // Each line gets a newline, so a file whose last line had none gains one when it is saved.
    std::string Text() const {
        std::string text;
        for (const std::string &line : lines_)
            text += line + "\n";
        return text;
    }

    // Parsed afresh from the current lines at each call, so a query after Add, Set or Remove sees
    // the edit without any cached state to update.
    std::vector<varn::ShareEntry> Shares() const { return varn::ParseShareRegistry(Text()); }

    // Removes every section of the share.
    void Remove(const std::string &name) {
        std::vector<std::string> kept;
        // True while the lines belong to a section of the share. Lines before the first header
        // belong to none and are kept.
        bool inside = false;
        for (const std::string &line : lines_) {
            varn::IniLine parsed = varn::ClassifyIniLine(line);
            // Any header ends the section before it, a broken one too, so the lines after a broken
            // header are not taken for the share's. With the sections docs, music, docs, removing
            // docs leaves music and its lines. Comments inside a removed section go with it.
            if (parsed.kind == varn::IniLineKind::Section ||
                parsed.kind == varn::IniLineKind::BrokenSection)
                inside = parsed.kind == varn::IniLineKind::Section && parsed.name == name;
            if (!inside)
                kept.push_back(line);
        }
        lines_ = std::move(kept);
    }

    // A new share's section, at the end.
    void Add(const std::string &name,
             const std::vector<std::pair<std::string, std::string>> &keys) {
        // One blank line sets the new section apart, unless the file is empty or already ends in
        // one.
        if (!lines_.empty() &&
            varn::ClassifyIniLine(lines_.back()).kind != varn::IniLineKind::Blank)
            lines_.emplace_back();
        // Add does not look for a section of that name; the caller has to, or the keys would join
        // those of the existing share.
        lines_.push_back("[" + name + "]");
        // An account list left empty gets no line, so a share added with just --read alice has a
        // path and a read line.
        for (const auto &[key, value] : keys)
            if (!value.empty())
                lines_.push_back(key + "=" + value);
    }

    // Sets a key of the share: every line of the key in its sections goes, and the new one
    // (none for an empty value) follows its first header.
    void Set(const std::string &name, const std::string &key, const std::string &value) {
        std::vector<std::string> kept;
        // `placed` tells that the first header of the share has been passed, so that later
        // sections of the same name do not get a second copy of the key.
        bool inside = false, placed = false;
        for (const std::string &line : lines_) {
            varn::IniLine parsed = varn::ClassifyIniLine(line);
            if (parsed.kind == varn::IniLineKind::Section ||
                parsed.kind == varn::IniLineKind::BrokenSection) {
                inside = parsed.kind == varn::IniLineKind::Section && parsed.name == name;
                kept.push_back(line);
                // The new line goes right under the header, ahead of the old lines that are
                // dropped further on. Two docs sections holding read=a and read=b, set to read=c,
                // become a docs section with read=c and a second one without a read line.
                if (inside && !placed && !value.empty())
                    kept.push_back(key + "=" + value);
                // Set even when the value is empty and nothing was inserted. If no header matches,
                // the key is not written at all, so callers look the share up first.
                placed = placed || inside;
                continue;
            }
            // Drops the old lines of this key inside the share; its comments, blank lines and
            // other keys stay, as do equal keys in other sections.
            if (!(inside && parsed.kind == varn::IniLineKind::KeyValue && parsed.key == key))
                kept.push_back(line);
        }
        lines_ = std::move(kept);
    }

private:
    std::vector<std::string> lines_;
};

// The share of that exact name in the registry, or nothing.
std::optional<varn::ShareEntry> Find(const Registry &registry, const std::string &name) {
    // Shares() returns a fresh vector that lives until the loop ends, so an entry can be moved out
    // of it without touching the registry.
    for (varn::ShareEntry &share : registry.Shares())
        if (share.name == name)
            return std::move(share);
    return std::nullopt;
}

// Splits a list for the JSON output. Empty items are skipped here, while CheckAccountList refuses
// them: a file edited by hand may hold "alice,,bob", which still lists as two names.
std::vector<std::string> Names(const std::string &list) {
    std::vector<std::string> names;
    if (list.empty())
        return names;
    for (std::string_view name : varn::AccountListNames(list))
        if (!name.empty())
            names.emplace_back(name);
    return names;
}

nlohmann::json ShareJson(const varn::ShareEntry &share) {
    return {{"name", share.name},
            {"path", share.path},
            {"deny", Names(share.deny)},
            {"read", Names(share.read)},
            {"write", Names(share.write)}};
}

// A share name that a rule target, a section header and the platform's record can carry.
Refusal CheckShareName(const std::string &name) {
    if (name.empty())
        return std::string("a share needs a name");
    // The limit counts bytes, so a name in UTF-8 with multi-byte letters reaches it with fewer
    // characters.
    if (name.size() >= VARN_NAME_MAX)
        return "a share name has at most " + std::to_string(VARN_NAME_MAX - 1) + " bytes";
    if (auto refusal = CheckPlainText("the share name", name))
        return refusal;
    // Find compares names exactly, so a name has to be the same after blanks are trimmed.
    if (varn::TrimIniBlanks(name) != name)
        return "the share name " + Quoted(name) + " must not start or end with a blank";
    // A '/' would end the share's part of a rule target, as RulesNaming reads it, and the brackets
    // enclose a section header.
    if (name.find_first_of("/[]") != std::string::npos)
        return "the share name " + Quoted(name) + " must not hold '/', '[' or ']'";
    // front() needs a name that is not empty, which the first check has made sure of.
    if (name.front() == ';' || name.front() == '#')
        return "the share name " + Quoted(name) + " must not start with ';' or '#'";
    if (name == "home")
        return std::string("a share cannot be named home: a rule's target /home means the "
                           "user's home directory");
    return std::nullopt;
}

// An account list as it is written: the names without blanks around them, joined by commas.
// The names no account has are put in `unknown`.
Refusal CheckAccountList(const std::string &key, const std::string &text, std::string &written,
                         std::vector<std::string> &unknown) {
    // `unknown` is not cleared: Add and SetKeys pass one vector for several lists and report the
    // names together.
    written.clear();
    // An empty list is valid. It is written as no line at all, which is how `share set NAME deny=`
    // clears a key.
    if (text.empty())
        return std::nullopt;
    for (std::string_view item : varn::AccountListNames(text)) {
        std::string name(item);
        // Catches a doubled or trailing comma, as in "alice,,bob", before a lookup with an empty
        // name.
        if (name.empty())
            return key + " must list account names separated by commas, not " + Quoted(text);
        if (auto refusal = CheckPlainText(key, name))
            return refusal;
        varn::User user;
        varn::Group group;
        // A name counts as unknown when it is neither a user nor a group. That is no refusal: the
        // name is still written, and NoteUnknown mentions it afterwards.
        if (VARNUserGet(name.c_str(), user.addr()) < 0 &&
            VARNGroupGet(name.c_str(), group.addr()) < 0)
            unknown.push_back(name);
        // Joined without blanks, so "alice , bob" is stored as "alice,bob".
        written += (written.empty() ? "" : ",") + name;
    }
    return std::nullopt;
}

int ReadFailure(const Context &ctx) {
    return Fail(ctx, {.what = "cannot read " + OnDisk(kRegistry),
                      .subject = OnDisk(kRegistry),
                      .last_error = false,
                      .reads = {kRegistry}});
}

bool ReadRegistry(const Context &ctx, std::string &text, int &status) {
    text.clear();
    varn::ReadResult read = varn::ReadWholeFile(OnDisk(kRegistry), text);
    // A missing file counts as an empty registry: `share list` then finds no shares, and the first
    // `share add` starts from no lines. `status` is set just when false is returned.
    if (read == varn::ReadResult::Ok || read == varn::ReadResult::Missing)
        return true;
    status = ReadFailure(ctx);
    return false;
}

// One edit of the registry: under the editors' lock, the registry as it stands is changed by
// `change` (kExitOk to save it, or the status of the refusal it reported) and saved whole; a
// running FTP server is reloaded.
int EditRegistry(const Context &ctx, const std::function<int(Registry &)> &change) {
    auto lock = varn::LockFile::Acquire(OnDisk(kLock), kLockWaitMs);
    if (!lock)
        return Fail(
            ctx,
            {.what = "cannot take the lock " + OnDisk(kLock) + " of the share registry",
             .subject = OnDisk(kLock),
             .last_error = false,
             .writes = {kLock},
             .reason = varn::LockWaitFailed(errno)
                           ? LockHolderOf(OnDisk(kLock)).value_or("another program") + " holds it"
                           : varn::confinement::SystemErrorText(errno)});
    std::string text;
    int status = kExitOk;
    if (!ReadRegistry(ctx, text, status))
        return status;
    Registry registry(text);
    if (int refused = change(registry); refused != kExitOk)
        return refused;
    varn::ReplaceResult written =
        varn::ReplaceSystemFile(OnDisk(kRegistry), registry.Text(), varn::WriterLock::Held);
    if (!written)
        return Fail(ctx, {.what = "cannot write " + OnDisk(kRegistry),
                          .subject = OnDisk(kRegistry),
                          .last_error = false,
                          .writes = {kRegistry},
                          .reason = varn::confinement::SystemErrorText(written.error),
                          .hint = written.failed == varn::ReplaceStep::SyncDir
                                      ? "the new registry is in place but may not survive a "
                                        "power loss (its directory could not be synced)"
                                      : "the registry is as it was"});
    return AfterFtpChange(ctx);
}

// Called after a successful edit, since the message says that the name is kept.
void NoteUnknown(const Context &ctx, const std::vector<std::string> &unknown) {
    for (const std::string &name : unknown)
        Note(ctx, "no account or group is named " + Quoted(name) + " now; the name is kept");
}

int List(const Context &ctx) {
    std::string text;
    int status = kExitOk;
    // Read without the editors' lock: the file is replaced whole, so a reader meets the old
    // registry or the new one, not a mixture.
    if (!ReadRegistry(ctx, text, status))
        return status;
    std::vector<varn::ShareEntry> shares = Registry(text).Shares();
    // In JSON an empty registry is an empty array, so a program reading it needs no special case
    // for the sentence printed below.
    if (ctx.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const varn::ShareEntry &share : shares)
            list.push_back(ShareJson(share));
        PrintJson({{"registry", list}});
        return kExitOk;
    }
    if (shares.empty()) {
        Say(ctx, "No shares in " + OnDisk(kRegistry) + ".");
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (const varn::ShareEntry &share : shares)
        rows.push_back({share.name, share.path, share.deny, share.read, share.write});
    PrintTable({"NAME", "PATH", "DENY", "READ", "WRITE"}, rows);
    return kExitOk;
}

struct AddArgs {
    std::string name, path, deny, read, write;
};

int Add(const Context &ctx, const AddArgs &args) {
    if (auto refusal = CheckShareName(args.name))
        return Refuse(ctx, *refusal, args.name);
    if (auto refusal = CheckDirectory("the share's path", args.path))
        return Refuse(ctx, *refusal, args.path);
    // The path comes first, so it is the first line under the new header.
    std::vector<std::pair<std::string, std::string>> keys = {{"path", args.path}};
    std::vector<std::string> unknown;
    // The first element spells out its type so that the loop can deduce it for the braced ones
    // after it.
    for (const auto &[key, text] : {std::pair<std::string, std::string>{"deny", args.deny},
                                    {"read", args.read},
                                    {"write", args.write}}) {
        std::string written;
        // The dashes make the message name the option as typed, for example "--read must list
        // account names".
        if (auto refusal = CheckAccountList("--" + key, text, written, unknown))
            return Refuse(ctx, *refusal, text);
        keys.emplace_back(key, written);
    }
    varn::ShareEntry added;
    int status = EditRegistry(ctx, [&](Registry &registry) {
        // Looked up under the lock, so that of two simultaneous adds of one name the second sees
        // the first's section and is refused.
        if (Find(registry, args.name))
            return Refuse(ctx,
                          "the share " + Quoted(args.name) +
                              " exists already (varnftp share set changes it)",
                          args.name);
        registry.Add(args.name, keys);
        // Taken back from the parsed lines, so the JSON shows the share as the registry will hold
        // it.
        added = *Find(registry, args.name);
        // The lambda's return type is deduced, so this return has to be an int like the one from
        // Refuse.
        return static_cast<int>(kExitOk);
    });
    if (status != kExitOk)
        return status;
    NoteUnknown(ctx, unknown);
    if (ctx.json)
        PrintJson({{"share", ShareJson(added)}});
    else
        Say(ctx, "Added share " + Quoted(args.name) + " (" + Shown(args.path) + ")");
    return kExitOk;
}

int SetKeys(const Context &ctx, const std::string &name,
            const std::vector<std::string> &assignments) {
    // Filled completely before the lock is taken, so one bad assignment leaves the registry
    // untouched.
    std::vector<std::pair<std::string, std::string>> changes;
    std::vector<std::string> unknown;
    std::set<std::string> given;
    for (const std::string &assignment : assignments) {
        size_t eq = assignment.find('=');
        std::string key = assignment.substr(0, eq),
                    value = eq == std::string::npos ? "" : assignment.substr(eq + 1);
        bool known = false;
        for (const char *candidate : kKeys)
            known = known || key == candidate;
        // Keys are matched exactly: "Path=/x" is refused, and so is a bare "path" without '='.
        if (eq == std::string::npos || !known)
            return Refuse(ctx,
                          "expected KEY=VALUE with KEY one of path, deny, read, write, not " +
                              Quoted(assignment),
                          assignment);
        // insert reports false for a key seen before. Without this test the later value would
        // silently win.
        if (!given.insert(key).second)
            return Refuse(ctx, key + " is given twice; nothing was written", key);
        // A path is stored as given; for an account list, CheckAccountList replaces this with the
        // joined form.
        std::string written = value;
        if (key == "path") {
            if (auto refusal = CheckDirectory("the share's path", value))
                return Refuse(ctx, *refusal, value);
        } else if (auto refusal = CheckAccountList(key, value, written, unknown)) {
            return Refuse(ctx, *refusal, value);
        }
        changes.emplace_back(key, written);
    }
    varn::ShareEntry before, after;
    int status = EditRegistry(ctx, [&](Registry &registry) {
        // The name is not put through CheckShareName: a file edited by hand may hold a name that
        // `share add` would refuse, and it can still be changed here.
        auto found = Find(registry, name);
        if (!found)
            return Refuse(ctx, "no such share: " + Quoted(name) + " (varnftp share add adds it)",
                          name);
        // Copied before the changes are applied, for the comparison printed at the end.
        before = *found;
        // All keys change in one edit, so the file is saved once and a reader does not see half of
        // them.
        for (const auto &[key, value] : changes)
            registry.Set(name, key, value);
        after = *Find(registry, name);
        return static_cast<int>(kExitOk);
    });
    if (status != kExitOk)
        return status;
    NoteUnknown(ctx, unknown);
    if (ctx.json) {
        PrintJson({{"share", ShareJson(after)}});
        return kExitOk;
    }
    auto field = [](const varn::ShareEntry &share, const std::string &key) {
        return key == "path"   ? share.path
               : key == "deny" ? share.deny
               : key == "read" ? share.read
                               : share.write;
    };
    // Old and new are compared as the registry gives them, so deny=alice on a share that already
    // denies alice is reported as unchanged.
    for (const auto &[key, value] : changes) {
        std::string was = Quoted(field(before, key)), now = Quoted(field(after, key));
        Say(ctx,
            name + " " + key + ": " + (was == now ? now + " (unchanged)" : was + " -> " + now));
    }
    return kExitOk;
}

// The positions of the rules whose target names the share.
std::vector<int> RulesNaming(const std::vector<std::string> &rules, const std::string &name) {
    std::vector<int> positions;
    for (size_t i = 0; i < rules.size(); ++i) {
        auto rule = ParseRule(rules[i]);
        // A line that does not parse names no share, and neither does a target of "/" alone.
        if (!rule || rule->target.size() < 2)
            continue;
        // Takes the first component of the target. In "/public/in" the second slash is at 7, so 6
        // characters from 1 give "public". In "/public" find gives npos and the rest of the string
        // is taken. Comparing whole components keeps "/publicity" from matching the share public.
        std::string share = rule->target.substr(1, rule->target.find('/', 1) - 1);
        // Positions count from 1 while the index counts from 0.
        if (share == name)
            positions.push_back(static_cast<int>(i) + 1);
    }
    return positions;
}

int Remove(const Context &ctx, const std::string &name) {
    std::vector<std::string> rules;
    int status = kExitOk;
    // Rules that cannot be read stop the removal, as nobody could tell whether one still names the
    // share.
    if (!ReadRuleLines(ctx, rules, status))
        return status;
    if (std::vector<int> naming = RulesNaming(rules, name); !naming.empty()) {
        std::string list;
        // Separated by blanks, so that the list serves both the sentence and the suggested
        // command: rules 2 and 5 give "varnftp chroot remove 2 5".
        for (int position : naming)
            list += (list.empty() ? "" : " ") + std::to_string(position);
        return Refuse(ctx,
                      "the share " + Quoted(name) + " is the target of rule" +
                          (naming.size() == 1 ? " " : "s ") + list +
                          ", which would then refuse the logins it decides for; remove them first "
                          "(varnftp chroot remove " +
                          list + ")",
                      name);
    }
    status = EditRegistry(ctx, [&](Registry &registry) {
        if (!Find(registry, name))
            return Refuse(ctx, "no such share: " + Quoted(name), name);
        registry.Remove(name);
        return static_cast<int>(kExitOk);
    });
    if (status != kExitOk)
        return status;
    if (ctx.json)
        PrintJson({{"removed", name}});
    else
        Say(ctx, "Removed share " + Quoted(name));
    return kExitOk;
}

} // namespace

void AddShareGroup(CLI::App &app, Context &ctx) {
    auto *group = Group(app, "share", "The shares' registry: folders and who may use them");

    group->add_subcommand("list", "List the shares with their folders and account lists")
        ->callback([&ctx] { ctx.Run([&ctx] { return List(ctx); }); });

    // Kept alive by the callback's copy until it runs. An option that is not given leaves its
    // string empty, which Add takes as no such list.
    auto add_args = std::make_shared<AddArgs>();
    auto *add = group->add_subcommand("add", "Add a share: its name and folder");
    add->add_option("NAME", add_args->name, "the share's name")->required();
    add->add_option("PATH", add_args->path, "its folder, an existing directory")->required();
    add->add_option("--deny", add_args->deny, "Accounts denied, separated by commas")
        ->option_text("NAMES");
    add->add_option("--read", add_args->read, "Accounts that may read")->option_text("NAMES");
    add->add_option("--write", add_args->write, "Accounts that may write")->option_text("NAMES");
    add->callback([&ctx, add_args] { ctx.Run([&ctx, add_args] { return Add(ctx, *add_args); }); });

    auto set_name = std::make_shared<std::string>();
    auto assignments = std::make_shared<std::vector<std::string>>();
    auto *set = group->add_subcommand("set", "Change a share: path, deny, read, write");
    set->add_option("NAME", *set_name, "the share's name")->required();
    // Takes one or more assignments, so SetKeys is not started without a change to make.
    set->add_option("KEY=VALUE", *assignments, "path=DIR, deny=NAMES, read=NAMES, write=NAMES")
        ->required();
    set->callback([&ctx, set_name, assignments] {
        ctx.Run([&ctx, set_name, assignments] { return SetKeys(ctx, *set_name, *assignments); });
    });
    ctx.completion_words["share set"] = {"path=", "deny=", "read=", "write="};

    auto remove_name = std::make_shared<std::string>();
    auto *remove = group->add_subcommand("remove", "Remove a share that no rule names");
    remove->add_option("NAME", *remove_name, "the share's name")->required();
    remove->callback([&ctx, remove_name] {
        ctx.Run([&ctx, remove_name] { return Remove(ctx, *remove_name); });
    });
}

} // namespace varncli
