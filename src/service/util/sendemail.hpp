#pragma once
// The mail sender of the reports: one plain-text mail per call, composed and delivered through
// the deployment's SMTP submission server (conf::Deployment(): mail_server as host or host:port,
// 587 by default; mail_user, mail_password, mail_from, mail_ca_file). Holds no state.
//
// Thread safety: each call opens its own connection; calls from several threads are fine.

#include <string>
#include <vector>

namespace util {
// Sends one plain-text mail through the deployment's SMTP server; raises a fault (throws) on any
// failure.
void SendEmail(const std::string& title, const std::string& content,
               const std::vector<std::string>& receiver);
}  // namespace util
