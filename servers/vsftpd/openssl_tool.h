// The openssl command line, the one tool that reads, checks and makes the FTP server's TLS
// certificates (the programs link no TLS library of their own).
#pragma once

#include <string>
#include <vector>

namespace varn::vsftpd {

inline constexpr char kOpenssl[] = "/usr/bin/openssl"; // a real path, never below the root

struct ToolResult {
    int status = -1;  // the exit status; -1 when it could not be run or was stopped
    std::string out;  // its standard output
    std::string err;  // its standard error: a reason, never shown for a private key's file
    std::string fail; // why it could not be run or did not end in time, in words
};

// Runs openssl with these arguments (no shell: each one is a single word, file names
// absolute so that none can read as an option), standard input from /dev/null, a fixed
// environment, and at most a minute.
ToolResult RunOpenssl(const std::vector<std::string> &args);

} // namespace varn::vsftpd
