#pragma once
// The mail sender of the reports: one plain-text mail per SendEmail call, composed and delivered
// through the deployment's SMTP submission server (mail_server as host or host:port, 587 by
// default, 465 with implicit TLS; mail_tls, mail_user, mail_password, mail_from, mail_ca_file).
//
// A Mailer is built once at start from the deployment settings and shared by every report run:
// it holds what every delivery needs (the checked settings and the one TLS context with the
// trust roots, loaded here) and no connection (each mail opens its own). An instance with no
// mail server set has nothing to deliver through, so it loads no trust roots and builds no
// sender (unless a CA file is set, which is loaded all the same). The mail settings' forms, and
// what the midnight job requires, are checked by the start-up check (conf::StartupCheck) with
// every other setting. Without the midnight job an instance may run with no mail settings at
// all: a report then fails when it is mailed, with the line the check gives for an unset one.
//
// Thread safety: a Mailer is immutable once built; SendEmail may run in any number of threads
// at once.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/mail/smtp.hpp"
#include "platform/net/stream.hpp"
#include "service/conf/settings.hpp"

namespace util {

// The recipients of one report, and the setting they come from, named when the list is empty.
struct Recipients {
  std::string setting;  // "MIRABELT_DURATION_MAIL_TO" or "MIRABELT_COUNTER_MAIL_TO"
  std::vector<std::string> addresses;
};

class Mailer {
 public:
  // The mail sender of `settings`; loads the trust roots (the system's and mail_ca_file) when a
  // mail server or a CA file is set. Fails when they cannot be loaded, or, for settings that did
  // not pass the start-up check, with the refusal of an unusable server.
  static platform::base::Result<Mailer> Create(const conf::Settings& settings);

  // The sender of every mail.
  const std::string& from() const { return from_; }
  // The SMTP server's "host:port" every mail goes to; empty when no server is set.
  std::string server() const;
  // The recipients of the latency report and of the call-count report.
  const Recipients& duration_mail_to() const { return duration_mail_to_; }
  const Recipients& counter_mail_to() const { return counter_mail_to_; }

 private:
  Mailer(std::optional<platform::mail::SmtpSender> sender, std::string from,
         Recipients duration_mail_to, Recipients counter_mail_to)
      : sender_(std::move(sender)),
        from_(std::move(from)),
        duration_mail_to_(std::move(duration_mail_to)),
        counter_mail_to_(std::move(counter_mail_to)) {}

  friend void SendEmail(const Mailer& mailer, const std::string& title, const std::string& content,
                        const Recipients& receiver, const platform::mail::HtmlAlternative* html,
                        std::optional<std::chrono::steady_clock::time_point> deadline);

  // None without a mail server or a CA file; with a CA file alone, one whose host is empty.
  std::optional<platform::mail::SmtpSender> sender_;
  std::string from_;
  Recipients duration_mail_to_;
  Recipients counter_mail_to_;
};

// Sends one plain-text mail through `mailer` to `receiver` (one of the mailer's lists); raises a
// fault (throws std::runtime_error, "SendEmail: <cause>") on any failure, and before connecting
// when the server or the sender is not set or the list is empty. With `html`, the mail is
// multipart/alternative: `content` as its text part, encoded as the plain mail's body, and the
// HTML with its images. With a deadline, no step of the delivery runs past it: a step it cuts
// short fails with a time-out, like any other failure.
void SendEmail(const Mailer& mailer, const std::string& title, const std::string& content,
               const Recipients& receiver, const platform::mail::HtmlAlternative* html = nullptr,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace util
