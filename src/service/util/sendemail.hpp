#pragma once
// The mail sender of the reports: one plain-text mail per SendEmail call, composed and delivered
// through the deployment's SMTP submission server (mail_server as host or host:port, 587 by
// default; mail_user, mail_password, mail_from, mail_ca_file).
//
// A Mailer is built once at start from the deployment settings and shared by every report run:
// it holds what every delivery needs (the one TLS context with the trust roots, loaded here)
// and no connection (each mail opens its own).
//
// Thread safety: a Mailer is immutable once built; SendEmail may run in any number of threads
// at once.

#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/mail/smtp.hpp"
#include "service/conf/settings.hpp"

namespace util {

class Mailer {
 public:
  // The mail sender of `settings`; loads the trust roots (the system's and mail_ca_file). Fails,
  // naming the setting, when one of the mail settings that is set has a bad form.
  static platform::base::Result<Mailer> Create(const conf::Settings& settings);

  // The SMTP options and the sender of every mail.
  const platform::mail::SmtpOptions& options() const { return sender_.options(); }
  const std::string& from() const { return from_; }
  const platform::mail::SmtpSender& sender() const { return sender_; }

 private:
  Mailer(platform::mail::SmtpSender sender, std::string from)
      : sender_(std::move(sender)), from_(std::move(from)) {}

  platform::mail::SmtpSender sender_;
  std::string from_;
};

// Sends one plain-text mail through `mailer`; raises a fault (throws) on any failure.
void SendEmail(const Mailer& mailer, const std::string& title, const std::string& content,
               const std::vector<std::string>& receiver);

}  // namespace util
