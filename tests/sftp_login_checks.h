// What a real SFTP or SSH login in the laboratory (sftp_ssh_lab.h) must show, checked against
// the library's own answer for the account (VARNFTPChrootPathGet):
// - confined: the session's root is the directory itself when the SSH daemon accepts it as a
//   root (owned by root, writable by neither its group nor others); otherwise a root holding
//   exactly that directory under its own name (and the start of the home directory's path,
//   which leads there), and the session starts in it. Nothing above the root can be reached;
// - a normal session: the home directory, the whole tree, a shell;
// - refused: no session, and a line in the system log naming the account and the reason.
#pragma once

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "confinement/report_text.h"
#include "sftp_ssh_lab.h"
#include "varnftp.h"

namespace sftptest {

// The output of an SFTP batch, command by command: what each printed.
struct SftpTranscript {
    std::vector<std::string> commands;
    std::vector<std::vector<std::string>> printed;

    // The directory the n-th "pwd" printed ("" when there is none).
    std::string Pwd(size_t n) const {
        const std::string prefix = "Remote working directory: ";
        for (size_t i = 0; i < commands.size(); ++i)
            if (commands[i] == "pwd" && n-- == 0)
                return printed[i].empty() || printed[i][0].rfind(prefix, 0) != 0
                           ? ""
                           : printed[i][0].substr(prefix.size());
        return "";
    }
    // The names the n-th "ls" listed, "." and ".." left out.
    std::set<std::string> Listed(size_t n) const {
        for (size_t i = 0; i < commands.size(); ++i)
            if (commands[i].rfind("ls", 0) == 0 && n-- == 0) {
                std::set<std::string> names;
                for (const std::string &line : printed[i]) {
                    std::istringstream words(line);
                    for (std::string name; words >> name;)
                        if (name != "." && name != "..")
                            names.insert(name);
                }
                return names;
            }
        return {};
    }
};

inline SftpTranscript ReadTranscript(const std::string &output) {
    SftpTranscript transcript;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("sftp> ", 0) == 0) {
            transcript.commands.push_back(line.substr(6));
            transcript.printed.emplace_back();
        } else if (!transcript.printed.empty() && !line.empty()) {
            transcript.printed.back().push_back(line);
        }
    }
    return transcript;
}

// What the library answers for an account.
struct LibraryAnswer {
    bool refused = false;  // the library finds the deciding rule invalid, or fails
    std::string directory; // empty: not confined
};

inline LibraryAnswer AskLibrary(const std::string &name) {
    char path[4096] = "";
    int in_home = 0;
    LibraryAnswer answer;
    answer.refused = VARNFTPChrootPathGet(name.c_str(), path, sizeof path, &in_home) < 0;
    answer.directory = answer.refused ? "" : path;
    return answer;
}

// Whether the SSH daemon takes `directory` itself as a root.
inline bool AcceptedAsRoot(const std::string &directory) {
    struct stat st {};
    return ::stat(directory.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

inline std::string LastName(const std::string &path) {
    return path.substr(path.find_last_of('/') + 1);
}

inline std::string FirstName(const std::string &path) {
    size_t start = path.find_first_not_of('/');
    return start == std::string::npos ? "" : path.substr(start, path.find('/', start) - start);
}

// A confined SFTP session of `user` (whose home is `home`) in `directory`: it looks around,
// goes to the root and tries to climb above it.
inline ::testing::AssertionResult ConfinedTo(const SshLab &lab, const std::string &user,
                                             const std::string &directory, const std::string &home,
                                             int port = 0) {
    Outcome session =
        lab.Sftp(user, {"pwd", "ls -1a", "cd /", "pwd", "ls -1a", "cd ..", "pwd", "ls -1a"}, port);
    if (session.status != 0)
        return ::testing::AssertionFailure()
               << user << " could not log in over SFTP: " << session.output << lab.Log();
    SftpTranscript seen = ReadTranscript(session.output);
    const std::string marker = SshLab::Marker(directory);
    const bool itself = AcceptedAsRoot(directory);
    const std::string name = LastName(directory);
    const std::string start = itself ? "/" : "/" + name;
    std::set<std::string> root_holds = {itself ? marker : name};
    if (!itself && FirstName(home) != name)
        root_holds.insert(FirstName(home)); // the way the home directory leads to it
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    auto expect = [&](bool holds, const std::string &what) {
        if (!holds && result)
            result = ::testing::AssertionFailure()
                     << user << " confined to " << directory << ": " << what << "\n"
                     << session.output;
    };
    expect(seen.Pwd(0) == start, "the session starts in " + start);
    expect(seen.Listed(0).count(marker) == 1, "where it starts, the directory's own file");
    expect(seen.Pwd(1) == "/" && seen.Pwd(2) == "/", "'cd ..' above the root stays at /");
    if (itself)
        expect(seen.Listed(1).count(marker) == 1, "the root is the directory itself");
    else
        expect(seen.Listed(1) == root_holds, "the root holds exactly the directory");
    expect(seen.Listed(2) == seen.Listed(1), "nothing above the root");
    return result;
}

// A normal session of `user`: the home directory, the whole tree above it, and a shell.
inline ::testing::AssertionResult NormalSession(const SshLab &lab, const std::string &user,
                                                const std::string &home) {
    Outcome session = lab.Sftp(user, {"pwd", "cd /", "ls -1a"});
    SftpTranscript seen = ReadTranscript(session.output);
    std::set<std::string> tree = seen.Listed(0);
    if (session.status != 0 || seen.Pwd(0) != home || !tree.count("etc") || !tree.count("proc") ||
        !tree.count("mnt"))
        return ::testing::AssertionFailure() << user << ": no normal SFTP session in " << home
                                             << ": " << session.output << lab.Log();
    Outcome shell = lab.Ssh(user, {"-T"}, "echo SHELL-OK; pwd");
    if (shell.status != 0 || shell.output.find("SHELL-OK\n" + home + "\n") == std::string::npos)
        return ::testing::AssertionFailure() << user << ": no shell: " << shell.output;
    return ::testing::AssertionSuccess();
}

// The system log's wording of a refusal of `user`.
inline std::string RefusalLine(const std::string &user) {
    return "SSH login of \"" + varn::confinement::Printable(user) + "\" refused: ";
}

// A login of `user` refused, with the system log naming the account and `reason` (a part of
// the reason's words).
inline ::testing::AssertionResult Refused(SshLab &lab, const std::string &user,
                                          const std::string &reason) {
    lab.SystemLog().Clear();
    Outcome session = lab.Sftp(user, {"pwd", "ls -1a"});
    if (session.status == 0)
        return ::testing::AssertionFailure() << user << " logged in: " << session.output;
    Outcome shell = lab.Ssh(user, {"-T"}, "echo SHELL-OK");
    if (shell.output.find("SHELL-OK") != std::string::npos)
        return ::testing::AssertionFailure() << user << " got a shell: " << shell.output;
    if (!lab.SystemLog().Await({RefusalLine(user), reason}))
        return ::testing::AssertionFailure()
               << "no line in the system log says that " << user << " is refused (" << reason
               << "): " << ::testing::PrintToString(lab.SystemLog().Lines());
    return ::testing::AssertionSuccess();
}

// A login of `user` as the library answers for it now: refused where it finds the rule
// invalid or the directory is missing, confined where it names a directory, a normal session
// where it names none.
inline ::testing::AssertionResult AsTheLibrarySays(SshLab &lab, const std::string &user,
                                                   const std::string &home) {
    LibraryAnswer answer = AskLibrary(user);
    if (answer.refused)
        return Refused(lab, user, "is invalid");
    if (answer.directory.empty())
        return NormalSession(lab, user, home);
    if (!std::filesystem::is_directory(answer.directory))
        return Refused(lab, user, "does not exist");
    return ConfinedTo(lab, user, answer.directory, home);
}

} // namespace sftptest
