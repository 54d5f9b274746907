// One chroot rule line, "kind:id:target": the one parser and the one formatter of the rule
// format, used by the library's exported functions, the servers' programs and the command.
//
// Only the exact kind "user" makes a user rule; any other kind a group rule. The id is plain
// decimal digits within 32 bits (an empty field is 0): a blank, a sign or a larger number would
// let a line name one id and apply to another. The target is everything after the second ':',
// so a target holding ':' survives. A line reaches the parser without its line ending.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "varnftp.h"

namespace varn::rules {

// Sizes of the buffers the library formats rules into and reads targets into.
inline constexpr size_t kRuleSize = VARNFTP_RULE_SIZE;
inline constexpr size_t kTargetSize = VARNFTP_TARGET_SIZE;
// The largest id a rule can hold.
inline constexpr unsigned long kMaxId = 0xFFFFFFFFUL;
// Room for an id written in decimal, terminated.
inline constexpr size_t kIdTextSize = 32;

// One rule, read in place: `target` lies within the line it was parsed from.
struct RuleView {
    bool for_user = false;   // kind exactly "user"; otherwise a group rule
    unsigned long id = 0;    // uid or gid
    std::string_view target; // everything after the second ':'
};

// Why a line is not a rule.
enum class LineProblem {
    None,
    TooFewFields,      // fewer than two ':' (the exported parse: ERR_BAD_PARAM)
    IdNotPlainDecimal, // the id field is not plain decimal digits within 32 bits (ERR_SUBCALL)
    HoldsNul,          // a NUL byte: a C text of the line is cut there (ERR_BAD_PARAM)
};

struct ParsedLine {
    RuleView rule; // IdNotPlainDecimal: the kind is read, the id and the target are not
    LineProblem problem = LineProblem::None;
    std::string_view id_field; // the text between the first two ':' (unless TooFewFields)
    explicit operator bool() const { return problem == LineProblem::None; }
};

// The id that a text names exactly as "%lu" writes it (no sign, blank or leading zero), for
// the lists of id texts the editing functions take; nothing for any other text.
std::optional<unsigned long> IdOfText(std::string_view text);

// Writes `id` in decimal into `text`, terminated.
void FormatId(unsigned long id, char (&text)[kIdTextSize]);

// Parses one line.
ParsedLine ParseLine(std::string_view line);

// The line of a rule: "user" or "group", ':', the id in decimal, ':', the target. Writes it,
// terminated, into `buffer` when it fits in `size` bytes, and returns its length either way:
// a line that does not fit is not written (a cut rule names another directory). Allocates
// nothing, so that no rule is lost to a lack of memory.
size_t FormatLine(char *buffer, size_t size, bool for_user, unsigned long id,
                  std::string_view target);
std::string FormatLine(bool for_user, unsigned long id, std::string_view target);

// The kind word of a rule ("user" or "group").
const char *KindWord(bool for_user);

} // namespace varn::rules
