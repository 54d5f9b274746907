// A private /etc for the tests that run real servers with accounts of their own.
//
// The servers (vsftpd through PAM, sshd) read the test's accounts from /etc. Binding single
// files over /etc/passwd, group and shadow does not hold: when the host replaces one of them
// by rename (a package adding an account), the kernel drops that bind in every namespace and
// the server sees the host's accounts again. A bind of the whole directory holds: the host's
// renames happen in its own /etc, which the copy hides. The mounts are made in a mount
// namespace of the calling process's own and vanish with it; the host's /etc is only read.
#pragma once

#include <gtest/gtest.h>
#include <string>

namespace varntest {

class PrivateEtc {
public:
    // Enters a mount namespace of its own (private propagation), copies the host's /etc to
    // `copy` (modes, owners and links kept; entries the host removes meanwhile left out) and
    // binds the copy over /etc.
    ::testing::AssertionResult Enter(const std::string &copy);

    // Makes /etc/<name> the file `file` itself (a hard link: same file system), so that the
    // server and the test read one file, and a rewrite of it in place shows at once.
    ::testing::AssertionResult Share(const std::string &name, const std::string &file);

    // The copy's path of /etc/<name>, writable before or after Enter.
    std::string Path(const std::string &name) const { return copy_ + "/" + name; }

private:
    std::string copy_;
};

} // namespace varntest
