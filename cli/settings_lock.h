// The settings-file lock for a command that reads and writes several keys of
// /etc/varninfo.conf as one change (platform/internal/settings_lock.h), and its failures.
#pragma once

#include "cli.h"
#include "platform/internal/settings_lock.h"

namespace varncli {

using varn::kSettingsLockFile;
using varn::SettingsLock;
using varn::WriteNow;

// Reports that the lock could not be had, before anything was written.
inline int LockFailed(const Context &ctx) {
    return Fail(ctx, {.what = "cannot take the settings-file lock " + OnDisk(kSettingsLockFile),
                      .subject = OnDisk(kSettingsLockFile),
                      .writes = {kSettingsLockFile},
                      .hint = "nothing was written"});
}

} // namespace varncli
