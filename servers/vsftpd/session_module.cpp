/*
 * Checks that a PAM service file runs the session module so that its refusal counts, and that the
 * module can be loaded. SessionModuleProblem collects the matching lines with OurSessionLines,
 * then tests each line's control and, through LoadProblem, its module file. The first problem
 * found is returned as text, and an empty string means none was found.
 */
#include "vsftpd/session_module.h"

#include <cerrno>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <vector>

#include "confinement/report_text.h"
#include "vsftpd/paths.h"

namespace varn::vsftpd {
namespace {

using varn::confinement::Printable;
using varn::confinement::SystemErrorText;

// The base name of the installed module without ".so": the tests' build of it is
// pam_varnftp_test.so.
constexpr char kModuleStem[] = "pam_varnftp";

struct SessionLine {
    std::string control;
    std::string module;
};

std::vector<std::string> Words(const std::string &line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::string BaseName(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The session lines of the file that run a module named after ours.
std::vector<SessionLine> OurSessionLines(std::istream &file) {
    std::vector<SessionLine> found;
    for (std::string line; std::getline(file, line);) {
        // Cuts off a comment; without '#', find gives npos and the whole line is kept.
        std::vector<std::string> words = Words(line.substr(0, line.find('#')));
        // The size test guards the indexing. Only the start of the base name must match, so a full
        // path ending in pam_varnftp_test.so is accepted too.
        if (words.size() >= 3 && words[0] == "session" &&
            BaseName(words[2]).rfind(kModuleStem, 0) == 0)
            found.push_back({words[1], words[2]});
    }
    return found;
}

// Why the module file cannot run, or empty.
std::string LoadProblem(const std::string &path) {
    // RTLD_NOW resolves every function at once, so a missing symbol shows here and not at a login.
    void *module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char *why = ::dlerror();
        return "the FTP session module " + path +
               " cannot be loaded: " + Printable(why ? why : "unknown error");
    }
    // Reduced to a bool before dlclose, after which the symbol's address may no longer be valid.
    bool opens_sessions = ::dlsym(module, "pam_sm_open_session") != nullptr;
    ::dlclose(module);
    if (!opens_sessions)
        return "the FTP session module " + path + " opens no sessions (no pam_sm_open_session)";
    return {};
}

} // namespace

std::string SessionModuleProblem(const std::string &service_file, const std::string &module_dir) {
    const std::string missing = "the FTP session module is not installed: ";
    std::ifstream file(service_file);
    if (!file)
        return missing + service_file + " cannot be read: " + SystemErrorText(errno);
    std::vector<SessionLine> lines = OurSessionLines(file);
    // getline stops alike at the end and at a read error; without this test a half-read file could
    // be reported as lacking the line.
    if (file.bad())
        return missing + service_file + " cannot be read";
    if (lines.empty())
        return missing + service_file + " has no line 'session required " + kSessionModule + "'";
    // Every matching line has to pass, so one good line does not make up for a bad one.
    for (const SessionLine &line : lines) {
        if (line.control != "required" && line.control != "requisite")
            return missing + service_file + " runs " + Printable(line.module) + " as '" +
                   Printable(line.control) +
                   "', which lets a login its module refuses go on (required or requisite "
                   "refuses it)";
        // Words yields no empty word, so front() is valid here.
        std::string path =
            line.module.front() == '/' ? line.module : module_dir + "/" + line.module;
        if (std::string problem = LoadProblem(path); !problem.empty())
            return problem;
    }
    return {};
}

} // namespace varn::vsftpd
