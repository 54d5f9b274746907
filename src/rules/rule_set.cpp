#include "rules/rule_set.h"

#include <algorithm>
#include <cstring>

#include "platform/internal/diag.h"
#include "platform/internal/guards.h"

namespace varn::rules {
namespace {

constexpr char kEnumModule[] = "ftp_chroot_rule_enum";
constexpr char kParseModule[] = "ftp_chroot_rule_parse";

// Takes the line ending (LF, or CR LF) off a line as the platform's reader returns it and
// answers the line without it; `ended` says whether it had one.
std::string_view StripLineEnding(char *line, bool &ended) {
    size_t length = std::strlen(line);
    ended = length > 0 && line[length - 1] == '\n';
    if (ended) {
        line[--length] = '\0';
        if (length > 0 && line[length - 1] == '\r')
            line[--length] = '\0';
    }
    return {line, length};
}

} // namespace

void RecordParseProblem(LineProblem problem) {
    if (problem == LineProblem::TooFewFields)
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
    for (int i = 0; i < lines->nCount; ++i) {
        char *line = lines->ppszItem[i];
        bool ended = false;
        const std::string_view text = StripLineEnding(line, ended);
        if (state != nullptr && !ended)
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

int RuleSet::Deciding(unsigned long uid, std::span<const unsigned long> gids) const {
    return index_ ? index_->Deciding(uid, gids) : DecidingRule(views_, uid, gids);
}

} // namespace varn::rules
