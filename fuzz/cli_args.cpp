// The varnftp command's argument handling, run in-process against a scratch root.
//
// Input: the arguments, separated by NUL bytes. The command's main is compiled into this target
// under another name (fuzz/CMakeLists.txt). Checked: whatever the arguments, the command returns
// one of its exit statuses (0 to 3) and neither crashes nor throws.
//
// Arguments that would leave the scratch root are not run: "--root" (also "--root=DIR", and
// any shorter spelling in case prefixes are ever accepted) points the command at another
// system root, the real one included.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"

int VarnCliMain(int argc, char **argv);

namespace {

bool LeavesTheRoot(const std::string &arg) {
    return arg.rfind("--r", 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &root = varnfuzz::Root();
    varnfuzz::Input in(data, size);
    std::vector<std::string> args{"varnftp"};
    while (!in.Empty() && args.size() < 16) {
        args.push_back(in.Text());
        if (LeavesTheRoot(args.back()))
            return 0;
    }
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int status = VarnCliMain(static_cast<int>(args.size()), argv.data());
    ::setenv("VARN_SYSROOT", root.c_str(), 1); // whatever the command did with it
    if (status < 0 || status > 3)
        varnfuzz::Fail("exit status outside 0..3", std::to_string(status));
    return 0;
}
