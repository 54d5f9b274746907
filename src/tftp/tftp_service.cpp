// VARNTFTPService and VARNTFTPIsAlive: start, stop or restart the service "tftp", and tell
// whether it runs. The service manager does the work; these only pick the operation and log
// its failure.
#include "platform/internal/diag.h"
#include "varnftp.h"

namespace {

constexpr char kModule[] = "tftp_service";
constexpr char kService[] = "tftp";

enum Action {
    kStart = VARNTFTP_SERVICE_START,
    kStop = VARNTFTP_SERVICE_STOP,
    kRestart = VARNTFTP_SERVICE_RESTART
};

int Service(int action) {
    switch (action) {
    case kStart:
        if (VLIBServiceStart(kService, 0) < 0) {
            VARN_LOG("%s:%d VARNTFTPService fail start", kModule, __LINE__);
            return -1;
        }
        return 0;
    case kStop:
        if (VLIBServiceStop(kService, 0) < 0) {
            VARN_LOG("%s:%d VARNTFTPService fail stop", kModule, __LINE__);
            return -1;
        }
        return 0;
    case kRestart:
        if (VLIBServiceRestart(kService) < 0) {
            VARN_LOG("%s:%d VARNTFTPService fail restart", kModule, __LINE__);
            return -1;
        }
        return 0;
    default:
        VARN_LOG("%s:%d Unknown action: %d", kModule, __LINE__, action);
        return -1;
    }
}

} // namespace

extern "C" VARNFTP_API int VARNTFTPService(int action) {
    return VARN_API_BOUNDARY(kModule, -1, [&] { return Service(action); });
}

extern "C" VARNFTP_API int VARNTFTPIsAlive(void) {
    return VARN_API_BOUNDARY(kModule, 0, [] { return VLIBServiceIsRunning(kService); });
}
