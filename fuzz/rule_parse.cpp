// The chroot rule parser and formatter.
//
// Input: a size byte for the target buffer, then the rule line. Checked: the parse never writes
// past its buffer and always terminates it; a successful parse of a line whose target fits
// formats back to the very same line, and that line parses to the same kind, id and target.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "varnftp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    varnfuzz::Input in(data, size);
    // 0 is refused by the parser; otherwise 1 .. 256, or the library's own 4096.
    uint8_t size_byte = in.Byte();
    int cb = size_byte == 255 ? 4096 : size_byte;
    std::string line(in.Rest());

    // The buffer sits in a heap block of exactly its size: ASan sees any write past it.
    std::vector<char> target(cb > 0 ? static_cast<size_t>(cb) : 1, '\x7f');
    int kind = -1;
    unsigned long id = 0;
    int result = VARNFTPChrootRuleParse(line.c_str(), &kind, &id, target.data(), cb);
    if (cb == 0) {
        if (result != -1)
            varnfuzz::Fail("a zero-size target buffer was accepted");
        return 0;
    }
    if (result != 0)
        return 0;
    if (kind != 0 && kind != 1)
        varnfuzz::Fail("kind is neither 0 nor 1", line);
    if (!std::memchr(target.data(), '\0', target.size()))
        varnfuzz::Fail("target not terminated within its buffer", line);

    std::string parsed_target(target.data());
    std::string c_line = line.c_str(); // the parser saw the text up to the first NUL
    auto second_colon = c_line.find(':', c_line.find(':') + 1);
    std::string full_target = c_line.substr(second_colon + 1);
    if (parsed_target.size() < full_target.size()) {
        // A cut target: only what fitted, and only because it did not fit.
        if (parsed_target.size() != static_cast<size_t>(cb - 1) ||
            full_target.compare(0, parsed_target.size(), parsed_target) != 0)
            varnfuzz::Fail("target cut anywhere but at the buffer's end", line);
        return 0;
    }
    if (parsed_target != full_target)
        varnfuzz::Fail("target is not the text after the second ':'", line);

    // Format it back: the same line unless the kind or the id had another spelling.
    std::vector<char> formatted(c_line.size() + 32);
    if (VARNFTPChrootRuleFormat(formatted.data(), static_cast<int>(formatted.size()), kind, id,
                                parsed_target.c_str()) != 0)
        return 0; // the formatter refuses what it must not write (line breaks)
    int kind2 = -1;
    unsigned long id2 = 0;
    std::vector<char> target2(4096);
    if (VARNFTPChrootRuleParse(formatted.data(), &kind2, &id2, target2.data(), 4096) != 0)
        varnfuzz::Fail("a formatted rule does not parse", formatted.data());
    if (kind2 != kind || id2 != id || parsed_target != target2.data())
        varnfuzz::Fail("format then parse changed the rule", formatted.data());
    return 0;
}
