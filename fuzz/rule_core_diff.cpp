// The one rule-line parser (rules/rule_line.h), through the rule core's entry that every reader
// of the rule file uses and through the exported parse, against a plain model of the line
// format written from its definition: the fields split at every ':'; fewer than three make no
// rule (ERR_BAD_PARAM); the kind is a user rule for exactly "user"; the id is plain decimal
// digits within 32 bits (otherwise ERR_SUBCALL, with the kind written and the id as a decimal
// conversion reads it); the target is every field after the second, joined again with ':'.
// Both formatters must write the line the model builds from the parts.
//
// Input: the rule line (up to its first NUL, as the C interface sees it).
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "rules/rule_line.h"
#include "varncore.h"
#include "varnftp.h"

namespace {

struct Model {
    bool rule = false;
    int error = 0; // when not a rule
    bool for_user = false;
    unsigned long id = 0; // a rule's, or the conversion's of an id that is not plain
    std::string target;
};

std::vector<std::string> Fields(const std::string &line) {
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == ':')
            fields.emplace_back();
        else
            fields.back().push_back(c);
    }
    return fields;
}

// Plain decimal digits whose value fits in 32 bits (leading zeros count for nothing).
bool PlainId(const std::string &field) {
    if (field.find_first_not_of("0123456789") != std::string::npos)
        return false;
    std::string digits = field.substr(std::min(field.find_first_not_of('0'), field.size()));
    return digits.size() < 10 || (digits.size() == 10 && digits <= "4294967295");
}

Model ModelOf(const std::string &line) {
    Model model;
    std::vector<std::string> fields = Fields(line);
    if (fields.size() < 3) {
        model.error = ERR_BAD_PARAM;
        return model;
    }
    model.for_user = fields[0] == "user";
    model.id = std::strtoul(fields[1].c_str(), nullptr, 10);
    if (!PlainId(fields[1])) {
        model.error = ERR_SUBCALL;
        return model;
    }
    model.rule = true;
    for (size_t i = 2; i < fields.size(); ++i)
        model.target += (i > 2 ? ":" : "") + fields[i];
    return model;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    varnfuzz::Input in(data, size);
    std::string input(in.Rest());
    std::string line = input.c_str();
    const Model model = ModelOf(line);

    varn::rules::ParsedLine core = varn::rules::ParseLine(line);
    if (static_cast<bool>(core) != model.rule)
        varnfuzz::Fail("the parser and the model disagree on whether it is a rule", line);
    if (model.rule && (core.rule.for_user != model.for_user || core.rule.id != model.id ||
                       core.rule.target != model.target))
        varnfuzz::Fail("the parser and the model disagree on the kind, id or target", line);

    std::vector<char> target(varn::rules::kTargetSize, '\x7f');
    int kind = -1;
    unsigned long id = 7;
    VLIBCErrClear();
    int result = VARNFTPChrootRuleParse(line.c_str(), &kind, &id, target.data(),
                                        static_cast<int>(target.size()));
    if ((result == 0) != model.rule)
        varnfuzz::Fail("the exported parse and the model disagree on whether it is a rule", line);
    if (result != 0) {
        if (VLIBCErrGet() != model.error)
            varnfuzz::Fail("the exported parse and the model disagree on why it is no rule", line);
        // Fewer than three fields write nothing; an id that is not plain leaves the kind and
        // the id as far as it reads.
        bool untouched = kind == -1 && id == 7;
        bool partial = kind == (model.for_user ? 1 : 0) && id == model.id;
        if (model.error == ERR_BAD_PARAM ? !untouched : !partial)
            varnfuzz::Fail("the exported parse wrote other outputs on a line that is no rule",
                           line);
        return 0;
    }
    if ((kind == 1) != model.for_user || id != model.id)
        varnfuzz::Fail("the exported parse and the model disagree on the kind or the id", line);
    // The exported parse cuts a target at its buffer; the model reads it whole.
    std::string_view cut = std::string_view(model.target).substr(0, target.size() - 1);
    if (std::string_view(target.data()) != cut)
        varnfuzz::Fail("the exported parse and the model disagree on the target", line);

    // The formatters: the model's line, or both refuse (a line break, which no parsed line from
    // the C interface can hold, is refused by the exported one before formatting).
    const std::string expected = std::string(model.for_user ? "user" : "group") + ":" +
                                 std::to_string(model.id) + ":" + model.target;
    if (varn::rules::FormatLine(model.for_user, model.id, model.target) != expected)
        varnfuzz::Fail("the core's formatter does not write the model's line", line);
    std::vector<char> theirs(expected.size() + 1);
    if (VARNFTPChrootRuleFormat(theirs.data(), static_cast<int>(theirs.size()),
                                model.for_user ? 1 : 0, model.id, model.target.c_str()) == 0 &&
        expected != theirs.data())
        varnfuzz::Fail("the exported formatter does not write the model's line", line);
    return 0;
}
