// Services: the run key in /etc/varn/services.conf (<name>="1" enabled, <name>="2" disabled)
// and the control script /etc/init.d/<name> (start, stop, restart; status exits 0 while it
// runs), both below the root. A service name is a plain file name: [A-Za-z0-9._-]+, neither
// "." nor "..".
#include <cstring>
#include <string>
#include <sys/wait.h>

#include "core_internal.h"
#include "platform/internal/diag.h"

namespace {

constexpr char kModule[] = "varncore_services";
constexpr char kServicesFile[] = "/etc/varn/services.conf";
constexpr char kRunKeyFormat[] = "%s=\"%s\"\n";

bool IsServiceName(const char *name) {
    if (!name || !*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    for (const char *p = name; *p; ++p) {
        char c = *p;
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '_' || c == '-';
        if (!plain)
            return false;
    }
    return true;
}

// Runs the service's control script with `action`. 1 when it exited 0, 0 when it ran and
// exited otherwise, -1 when it could not be run (last error set).
int RunScript(const char *name, const char *action, int line) {
    auto script = varncore::RootedPath((std::string("/etc/init.d/") + name).c_str());
    if (!script) {
        VLIBCErrSetEx(ERR_BAD_PARAM, kModule, line);
        return -1;
    }
    int status = 0;
    if (!varncore::SpawnAndWait(*script, {action}, status)) {
        VLIBCErrSetEx(ERR_EXEC, kModule, line);
        return -1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

// A control action that must succeed: 0, or -1 with ERR_EXEC.
int Control(const char *name, const char *action, int line) {
    if (!IsServiceName(name)) {
        VLIBCErrSetEx(ERR_BAD_PARAM, kModule, line);
        return -1;
    }
    int done = RunScript(name, action, line);
    if (done < 0)
        return -1;
    if (done == 0) {
        VLIBCErrSetEx(ERR_EXEC, kModule, line);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int VLIBServiceIsEnabled(const char *pszName) {
    return VARN_API_BOUNDARY(kModule, 0, [&]() -> int {
        if (!IsServiceName(pszName)) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return 0;
        }
        char value[16] = "";
        int length = VLIBCFileGetKeyValue(kServicesFile, pszName, value, sizeof value, 0);
        return length == 1 && value[0] == '1' ? 1 : 0;
    });
}

int VLIBServiceIsRunning(const char *pszName) {
    return VARN_API_BOUNDARY(kModule, 0, [&]() -> int {
        if (!IsServiceName(pszName)) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return 0;
        }
        return RunScript(pszName, "status", __LINE__) == 1 ? 1 : 0;
    });
}

int VLIBServiceStart(const char *pszName, int /*nFlags*/) {
    return VARN_API_BOUNDARY(kModule, -1, [&] { return Control(pszName, "start", __LINE__); });
}

int VLIBServiceStop(const char *pszName, int /*nFlags*/) {
    return VARN_API_BOUNDARY(kModule, -1, [&] { return Control(pszName, "stop", __LINE__); });
}

int VLIBServiceRestart(const char *pszName) {
    return VARN_API_BOUNDARY(kModule, -1, [&] { return Control(pszName, "restart", __LINE__); });
}

int VLIBServicecfgRunKeySet(const char *pszName, int nRunKey) {
    return VARN_API_BOUNDARY(kModule, -1, [&]() -> int {
        if (!IsServiceName(pszName) || (nRunKey != 1 && nRunKey != 2)) {
            VARN_SET_ERROR(kModule, ERR_BAD_PARAM);
            return -1;
        }
        // The settings writer refuses or fails with its own last error.
        return VLIBCFileSetKeyValue(kServicesFile, pszName, nRunKey == 1 ? "1" : "2",
                                    kRunKeyFormat) == 0
                   ? 0
                   : -1;
    });
}

} // extern "C"
