// The exported parser and formatter against the rule core that every reader of the rule file
// uses: for every line, both must agree on whether it is a rule and why not, and on its kind, id
// and target; and both formatters must write the same line.
//
// Input: the rule line (up to its first NUL, as the C interface sees it).
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "rules/rule_line.h"
#include "varncore.h"
#include "varnftp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    varnfuzz::Input in(data, size);
    std::string input(in.Rest());
    std::string line = input.c_str();

    varn::rules::ParsedLine core = varn::rules::ParseLine(line);
    std::vector<char> target(varn::rules::kTargetSize);
    int kind = -1;
    unsigned long id = 0;
    VLIBCErrClear();
    int result = VARNFTPChrootRuleParse(line.c_str(), &kind, &id, target.data(),
                                        static_cast<int>(target.size()));
    if ((result == 0) != static_cast<bool>(core))
        varnfuzz::Fail("the exported parse and the core disagree on whether it is a rule", line);
    if (result != 0) {
        int expected = core.problem == varn::rules::LineProblem::TooFewFields ? ERR_BAD_PARAM
                                                                              : ERR_SUBCALL;
        if (VLIBCErrGet() != expected)
            varnfuzz::Fail("the exported parse and the core disagree on why it is no rule", line);
        return 0;
    }
    if ((kind == 1) != core.rule.for_user || id != core.rule.id)
        varnfuzz::Fail("the exported parse and the core disagree on the kind or the id", line);
    // The exported parse cuts a target at its buffer; the core reads it whole.
    std::string_view whole = core.rule.target;
    std::string_view cut = whole.substr(0, target.size() - 1);
    if (std::string_view(target.data()) != cut)
        varnfuzz::Fail("the exported parse and the core disagree on the target", line);

    // The formatters: the same line, or both refuse (a line break, which no parsed line from
    // the C interface can hold, is refused by the exported one before formatting).
    std::string mine = varn::rules::FormatLine(core.rule.for_user, core.rule.id, whole);
    std::vector<char> theirs(mine.size() + 1);
    if (VARNFTPChrootRuleFormat(theirs.data(), static_cast<int>(theirs.size()),
                                core.rule.for_user ? 1 : 0, core.rule.id,
                                std::string(whole).c_str()) == 0 &&
        mine != theirs.data())
        varnfuzz::Fail("the exported formatter and the core write different lines", line);
    return 0;
}
