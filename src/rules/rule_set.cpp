#include "rules/rule_set.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "common/line_blocks.h"
#include "platform/internal/diag.h"
#include "platform/internal/guards.h"

namespace varn::rules {
namespace {

constexpr char kEnumModule[] = "ftp_chroot_rule_enum";
constexpr char kParseModule[] = "ftp_chroot_rule_parse";

// A line's text without its line ending (LF, or CR LF); `ended` says whether it had one.
std::string_view WithoutLineEnding(std::string_view line, bool &ended) {
    ended = !line.empty() && line.back() == '\n';
    if (ended) {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
    }
    return line;
}

// The same for a line as the platform's reader returns it, taking the ending off the text
// itself.
std::string_view StripLineEnding(char *line, bool &ended) {
    const std::string_view text = WithoutLineEnding(line, ended);
    line[text.size()] = '\0';
    return text;
}

} // namespace

std::vector<bool> LinesCutAtNul(const VLIBSZLIST *lines, const char *file) {
    const int count = lines->nCount;
    std::vector<bool> cut(static_cast<size_t>(count), false);
    off_t items = 0;
    for (int i = 0; i < count; ++i) {
        const size_t length = std::strlen(lines->ppszItem[i]);
        items += static_cast<off_t>(length);
        cut[static_cast<size_t>(i)] =
            i + 1 < count && (length == 0 || lines->ppszItem[i][length - 1] != '\n');
    }
    if (count > 0) {
        const char *last = lines->ppszItem[count - 1];
        const size_t length = std::strlen(last);
        char path[4096];
        struct stat st;
        // A file replaced since it was read may differ in size either way: only more bytes
        // than the items, with a last line that lost its ending, tell of a NUL.
        if ((length == 0 || last[length - 1] != '\n') &&
            VLIBCRootPath(file, path, sizeof path) != nullptr && ::stat(path, &st) == 0 &&
            st.st_size > items)
            cut[static_cast<size_t>(count - 1)] = true;
    }
    return cut;
}

std::string_view LineText(const char *line, bool cut_at_nul) {
    if (cut_at_nul)
        return {line, std::strlen(line) + 1};
    bool ended = false;
    return WithoutLineEnding(line, ended);
}

void RecordParseProblem(LineProblem problem) {
    if (problem == LineProblem::TooFewFields || problem == LineProblem::HoldsNul)
        VARN_SET_ERROR(kParseModule, ERR_BAD_PARAM);
    else if (problem == LineProblem::IdNotPlainDecimal)
        VARN_SET_ERROR(kParseModule, ERR_SUBCALL);
}

int ReadRuleFile(VLIBSZLIST **rules, std::vector<RuleView> *views, RuleFileState *state) {
    if (views != nullptr)
        views->clear();
    if (state != nullptr)
        *state = RuleFileState{};
    if ((*rules)->nCount > 0 && VLIBCSzListRemoveAll(*rules) < 0) {
        // Old items left in front of the rules would be written back as rules by an editor.
        VARN_LOG("%s:%d Failed to VLIBCSzListRemoveAll()[0x%04X %s:%d]", kEnumModule, __LINE__,
                 VARN_LAST_ERROR);
        return -1;
    }
    if (!VLIBCFileExist(kRuleFile))
        return 0;

    List lines(VLIBCSzListAlloc(kListCapacity));
    if (!lines) {
        VARN_LOG("%s:%d Failed to malloc list[0x%04X %s:%d]", kEnumModule, __LINE__,
                 VARN_LAST_ERROR);
        return -1;
    }
    if (VLIBCFileReadLines(kRuleFile, lines.addr()) < 0) {
        VARN_LOG("%s:%d Failed to VLIBCFileReadLines()[0x%04X %s:%d]", kEnumModule, __LINE__,
                 VARN_LAST_ERROR);
        return -1;
    }
    if (state != nullptr)
        state->exists = true;

    if (views != nullptr)
        views->reserve(static_cast<size_t>(lines->nCount));
    // Each line is parsed once; a view's target, the end of its line, is pointed into the
    // caller's copy of the line, which adding items never moves.
    const std::vector<bool> cut_at_nul = LinesCutAtNul(lines.get(), kRuleFile);
    for (int i = 0; i < lines->nCount; ++i) {
        char *line = lines->ppszItem[i];
        bool ended = false;
        const std::string_view text = cut_at_nul[static_cast<size_t>(i)]
                                          ? LineText(line, true)
                                          : StripLineEnding(line, ended);
        if (state != nullptr && !ended && !cut_at_nul[static_cast<size_t>(i)])
            state->cut_short = true;
        ParsedLine parsed = ParseLine(text);
        if (!parsed) {
            RecordParseProblem(parsed.problem);
            if (state != nullptr)
                ++state->ignored_lines;
            continue;
        }
        // A rule missing from the list would vanish from the file at the next edit.
        const int before = (*rules)->nCount;
        if (VLIBCSzListPush(rules, line) < 0) {
            VARN_LOG("%s:%d Failed to VLIBCSzListPush()[0x%04X %s:%d]", kEnumModule, __LINE__,
                     VARN_LAST_ERROR);
            return -1;
        }
        // A list in set mode holds a repeated line once.
        if (views != nullptr && (*rules)->nCount > before) {
            const char *copy = (*rules)->ppszItem[(*rules)->nCount - 1];
            parsed.rule.target = std::string_view(copy + (parsed.rule.target.data() - line),
                                                  parsed.rule.target.size());
            views->push_back(parsed.rule);
        }
    }
    return (*rules)->nCount;
}

int DecidingRule(std::span<const RuleView> rules, unsigned long uid,
                 std::span<const unsigned long> gids) {
    for (size_t i = 0; i < rules.size(); ++i) {
        const RuleView &rule = rules[i];
        bool applies = rule.for_user ? rule.id == uid
                                     : std::find(gids.begin(), gids.end(), rule.id) != gids.end();
        if (applies)
            return static_cast<int>(i);
    }
    return -1;
}

DecidingRuleIndex::DecidingRuleIndex(std::span<const RuleView> rules) {
    for (size_t i = 0; i < rules.size(); ++i) {
        auto &first = rules[i].for_user ? first_user_rule_ : first_group_rule_;
        first.try_emplace(rules[i].id, static_cast<int>(i));
    }
}

int DecidingRuleIndex::Deciding(unsigned long uid, std::span<const unsigned long> gids) const {
    int deciding = -1;
    auto consider = [&deciding](const std::unordered_map<unsigned long, int> &first,
                                unsigned long id) {
        auto it = first.find(id);
        if (it != first.end() && (deciding < 0 || it->second < deciding))
            deciding = it->second;
    };
    consider(first_user_rule_, uid);
    for (unsigned long gid : gids)
        consider(first_group_rule_, gid);
    return deciding;
}

RuleSet::Read RuleSet::ReadFile(Scope scope) {
    views_.clear();
    index_.reset();
    kept_.reset();
    lines_.reset(VLIBCSzListAlloc(kListCapacity));
    if (!lines_)
        return Read::NoList;
    if (ReadRuleFile(lines_.addr(), &views_, &state_) < 0) {
        views_.clear();
        return Read::Unreadable;
    }
    if (scope == Scope::EveryAccount)
        index_.emplace(views_);
    return Read::Ok;
}

RuleSet::Read RuleSet::ReadFileFor(unsigned long uid) {
    views_.clear();
    index_.reset();
    kept_.emplace();
    state_ = RuleFileState{};
    lines_.reset(VLIBCSzListAlloc(kListCapacity));
    if (!lines_)
        return Read::NoList;
    if (!VLIBCFileExist(kRuleFile))
        return Read::Ok;
    char path[VARN_PATH_MAX];
    if (!VLIBCRootPath(kRuleFile, path, sizeof path)) {
        VARN_SET_ERROR(kEnumModule, ERR_BAD_PARAM);
        return Read::Unreadable;
    }
    LineBlockReader reader;
    switch (reader.Open(path)) {
    case ReadResult::Ok:
        break;
    case ReadResult::NotRegular: // a FIFO, a directory: not read
        VARN_LOG("%s:%d %s is not a regular file", kEnumModule, __LINE__, path);
        VARN_SET_ERROR(kEnumModule, ERR_READ);
        return Read::Unreadable;
    default:
        VARN_LOG("%s:%d Failed to open %s err=[%d]", kEnumModule, __LINE__, path, errno);
        VARN_SET_ERROR(kEnumModule, ERR_OPEN);
        return Read::Unreadable;
    }
    state_.exists = true;
    int index = 0;        // among the rules
    bool decided = false; // the uid's first user rule is kept: nothing after it can decide
    for (std::string_view block;;) {
        if (!reader.Next(block)) {
            VARN_LOG("%s:%d Failed to read %s err=[%d]", kEnumModule, __LINE__, path, errno);
            VARN_SET_ERROR(kEnumModule, ERR_READ);
            views_.clear();
            return Read::Unreadable;
        }
        if (block.empty())
            break;
        // A block without a NUL, nearly every block, is not searched for one line by line.
        const bool nul = std::memchr(block.data(), '\0', block.size()) != nullptr;
        while (!block.empty()) {
            const size_t newline = block.find('\n');
            const size_t length = newline == std::string_view::npos ? block.size() : newline + 1;
            const std::string_view raw = block.substr(0, length);
            block.remove_prefix(length);
            // As the whole read takes it (LineText): a line that holds a NUL is the text up
            // to it and that byte, which no parse takes for a rule, and is not cut short.
            const size_t at_nul = nul ? raw.find('\0') : std::string_view::npos;
            bool ended = false;
            const std::string_view text = at_nul != std::string_view::npos
                                              ? raw.substr(0, at_nul + 1)
                                              : WithoutLineEnding(raw, ended);
            if (!ended && at_nul == std::string_view::npos)
                state_.cut_short = true;
            ParsedLine parsed = ParseLine(text);
            if (!parsed) {
                RecordParseProblem(parsed.problem);
                ++state_.ignored_lines;
                continue;
            }
            const RuleView &rule = parsed.rule;
            if (!decided && (!rule.for_user || rule.id == uid)) {
                // A rule kept points into the list's copy of its line, which adding never moves.
                if (VLIBCSzListPush(lines_.addr(), std::string(text).c_str()) < 0) {
                    views_.clear();
                    return Read::Unreadable;
                }
                const char *copy = lines_->ppszItem[lines_->nCount - 1];
                views_.push_back({rule.for_user, rule.id,
                                  std::string_view(copy + (rule.target.data() - text.data()),
                                                   rule.target.size())});
                kept_->push_back(index);
                decided = rule.for_user;
            }
            ++index;
        }
    }
    return Read::Ok;
}

int RuleSet::index(size_t held) const {
    return kept_ ? (*kept_)[held] : static_cast<int>(held);
}

// Where the rule of `index` (among all the rules) is held.
size_t RuleSet::Held(int index) const {
    if (!kept_)
        return static_cast<size_t>(index);
    return static_cast<size_t>(std::lower_bound(kept_->begin(), kept_->end(), index) -
                               kept_->begin());
}

const char *RuleSet::line(int index) const {
    return lines_->ppszItem[Held(index)];
}

const RuleView &RuleSet::rule(int index) const {
    return views_[Held(index)];
}

int RuleSet::Deciding(unsigned long uid, std::span<const unsigned long> gids) const {
    if (kept_) {
        int kept = DecidingRule(views_, uid, gids);
        return kept < 0 ? -1 : (*kept_)[static_cast<size_t>(kept)];
    }
    return index_ ? index_->Deciding(uid, gids) : DecidingRule(views_, uid, gids);
}

} // namespace varn::rules
