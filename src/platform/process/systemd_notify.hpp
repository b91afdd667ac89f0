#pragma once
// Notifications to the service manager (systemd's sd_notify protocol): one datagram to the
// socket named by NOTIFY_SOCKET, which systemd sets for a unit with Type=notify. Where
// NOTIFY_SOCKET is unset (not started by systemd, or another Type=) each call does nothing and
// succeeds, so the service runs the same way under any supervisor.
//
// Thread safety: every function may be called from any thread.

#include <string_view>

#include "platform/base/result.hpp"

namespace platform::process::systemd {

// READY=1: start-up is done; systemd now counts the service as started.
base::MaybeError Ready();

// STOPPING=1: the service has begun to stop.
base::MaybeError Stopping();

// STATUS=<text>: a line for `systemctl status`. Line ends (and NULs) in `text` become blanks, so
// the text can add no assignment of its own.
base::MaybeError Status(std::string_view text);

}  // namespace platform::process::systemd
