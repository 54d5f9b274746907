// The rules as a server's own confinement must repeat them (vsftpd's chroot list and per-user
// roots, the SSH daemon's Match blocks), for the login benchmarks that compare the session
// modules with it: which rule decides for each account, found as the rule file says (the first
// rule that names the account's uid or one of its groups), and the benchmarks' choice of the
// accounts they measure. Read here on its own, with none of the library's code, from the same
// rule file the module reads.
#pragma once

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace varnbench {

struct DecidingRule {
    size_t line = 0; // 0-based, in the rule file
    std::string target;
};

class RuleFileIndex {
public:
    explicit RuleFileIndex(const std::string &rules) {
        std::istringstream in(rules);
        size_t number = 0;
        for (std::string line; std::getline(in, line); ++number) {
            const size_t first = line.find(':'), second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos)
                continue;
            const unsigned long id = std::strtoul(line.c_str() + first + 1, nullptr, 10);
            auto &firsts = line.compare(0, first, "user") == 0 ? user_ : group_;
            firsts.try_emplace(id, DecidingRule{number, line.substr(second + 1)});
        }
        lines_ = number;
    }

    // The rule that decides for an account with `uid` in the groups `gids`, or nothing.
    std::optional<DecidingRule> Deciding(unsigned long uid,
                                         const std::vector<unsigned long> &gids) const {
        std::optional<DecidingRule> first;
        auto consider = [&first](const std::unordered_map<unsigned long, DecidingRule> &rules,
                                 unsigned long id) {
            auto it = rules.find(id);
            if (it != rules.end() && (!first || it->second.line < first->line))
                first = it->second;
        };
        consider(user_, uid);
        for (unsigned long gid : gids)
            consider(group_, gid);
        return first;
    }

    size_t lines() const { return lines_; }

private:
    std::unordered_map<unsigned long, DecidingRule> user_, group_;
    size_t lines_ = 0;
};

// The accounts a login benchmark measures, by their index in the population: the account the
// first rule of the file decides for and the one decided by the rule nearest the end, and the
// first and last accounts no rule confines.
struct MeasuredAccounts {
    long confined_front = -1, confined_end = -1;
    long unconfined_front = -1, unconfined_end = -1;
    size_t confined_end_line = 0;
};

// `deciding(i)` is the rule that decides for account i of `size`.
template <typename Deciding> MeasuredAccounts ChooseMeasured(long size, Deciding deciding) {
    MeasuredAccounts chosen;
    size_t front_line = 0;
    for (long i = 0; i < size; ++i) {
        std::optional<DecidingRule> rule = deciding(i);
        if (!rule) {
            if (chosen.unconfined_front < 0)
                chosen.unconfined_front = i;
            chosen.unconfined_end = i;
            continue;
        }
        if (chosen.confined_front < 0 || rule->line < front_line) {
            chosen.confined_front = i;
            front_line = rule->line;
        }
        if (chosen.confined_end < 0 || rule->line > chosen.confined_end_line) {
            chosen.confined_end = i;
            chosen.confined_end_line = rule->line;
        }
    }
    return chosen;
}

} // namespace varnbench
