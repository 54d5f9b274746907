// The generations of vsftpd's configuration in /etc/varn/vsftpd and the switch between them.
//
// A generation is a directory conf.XXXXXX holding one configuration: vsftpd.conf, written whole
// and synced, and the empty directory its pre-login processes are confined to. Installing one
// replaces the symbolic link `current` atomically (a new link renamed over it, then the
// directory synced), so the server reads one generation or the next, never a half-written one.
// A failed run removes its own generation; the next run removes what an interrupted one left.
// The previous generation is kept: a session that connected before a reload still uses its
// empty directory.
#pragma once

#include <string>

#include "vsftpd/vsftpd_config.h"

namespace varn::vsftpd {

class Generation {
public:
    // Creates a new generation directory below `config_dir` (created 0755 when missing).
    static bool Create(const std::string &config_dir, Generation &out, std::string &error);
    // Creates a generation that is only looked at, never installed, in the temporary directory
    // ($TMPDIR, else /tmp), so that a check leaves the configuration directory alone.
    static bool CreateScratch(Generation &out, std::string &error);

    Generation() = default;
    Generation(Generation &&other) noexcept;
    Generation &operator=(Generation &&other) noexcept;
    // Removes the directory unless it was installed.
    ~Generation();

    const std::string &dir() const { return dir_; }

    // Writes the configuration's files, each synced, then the directory.
    bool Write(const ServerConfig &config, std::string &error);
    // Writes one more file into the generation (synced).
    bool WriteFile(const std::string &name, const std::string &content, std::string &error);
    bool RemoveFile(const std::string &name, std::string &error);

    // Makes this generation `current`. `previous` receives the directory it replaces (empty
    // when there was none). Then removes every other generation but those two.
    bool Install(std::string &previous, std::string &error);

private:
    std::string config_dir_;
    std::string dir_;
    bool installed_ = false;
    bool scratch_ = false;
};

// The generation `current` names, as a full path; empty when there is none.
std::string CurrentGeneration(const std::string &config_dir);

} // namespace varn::vsftpd
