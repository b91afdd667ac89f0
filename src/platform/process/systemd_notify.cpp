#include "platform/process/systemd_notify.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <string>

#include "platform/base/errno_text.hpp"

namespace platform::process::systemd {
namespace {

base::MaybeError Notify(const std::string& state) {
  // 0: NOTIFY_SOCKET unset, nothing to tell; < 0: -errno of the failed send.
  const int rc = ::sd_notify(/*unset_environment=*/0, state.c_str());
  if (rc >= 0) return base::kOk;
  const std::string name = state.substr(0, state.find('='));
  return base::Error{"sd_notify " + name + ": " + base::ErrnoText(-rc), -rc};
}

}  // namespace

base::MaybeError Ready() { return Notify("READY=1"); }

base::MaybeError Stopping() { return Notify("STOPPING=1"); }

base::MaybeError Status(std::string_view text) {
  std::string state = "STATUS=";
  state.append(text);
  // A newline would start a new assignment; a NUL would cut the message short.
  std::replace_if(
      state.begin(), state.end(), [](char c) { return c == '\n' || c == '\0'; }, ' ');
  return Notify(state);
}

}  // namespace platform::process::systemd
