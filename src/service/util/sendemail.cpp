#include "service/util/sendemail.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace util {
namespace {

constexpr std::string_view kCaFileVariable = "MIRABELT_MAIL_CA_FILE";
constexpr std::string_view kCaFileForm = "a readable PEM file holding at least one certificate";

}  // namespace

platform::base::Result<Mailer> Mailer::Create(const conf::Settings& settings) {
  platform::mail::SmtpOptions options;
  options.tls = settings.mail_tls == conf::MailTls::kImplicit ? platform::mail::SmtpTls::kImplicit
                                                              : platform::mail::SmtpTls::kStartTls;
  if (!settings.mail_server.empty()) {
    auto server = conf::MailServerEndpoint(settings.mail_server, settings.mail_tls);
    if (!server) return server.error();
    options.host = std::move(server->host);
    options.port = server->port;
  }
  std::optional<platform::mail::SmtpSender> sender;
  if (!settings.mail_server.empty() || !settings.mail_ca_file.empty()) {
    auto tls = platform::net::TlsClientContext::WithSystemRoots();
    if (!tls) return tls.error();
    if (!settings.mail_ca_file.empty()) {
      if (auto error = tls->AddRootsFrom(settings.mail_ca_file); !error.ok()) {
        return conf::RefusedSetting(kCaFileVariable, kCaFileForm, settings.mail_ca_file,
                                    " (" + error->text + ")");
      }
    }
    options.user = settings.mail_user;
    options.password = settings.mail_password;
    sender.emplace(std::move(options), std::move(*tls));
  }
  return Mailer(std::move(sender), settings.mail_from,
                Recipients{"MIRABELT_DURATION_MAIL_TO", settings.duration_mail_to},
                Recipients{"MIRABELT_COUNTER_MAIL_TO", settings.counter_mail_to});
}

std::string Mailer::server() const {
  if (!sender_ || sender_->options().host.empty()) return "";
  return platform::base::JoinHostPort(sender_->options().host,
                                      std::to_string(sender_->options().port));
}

void SendEmail(const Mailer& mailer, const std::string& title, const std::string& content,
               const Recipients& receiver, const platform::mail::HtmlAlternative* html,
               std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto fault = [](const platform::base::Error& error) {
    throw std::runtime_error("SendEmail: " + error.text);
  };
  // Settings an instance without the midnight job may lack until a report is asked for.
  if (!mailer.sender_ || mailer.sender_->options().host.empty()) {
    const conf::MailTls tls =
        mailer.sender_ && mailer.sender_->options().tls == platform::mail::SmtpTls::kImplicit
            ? conf::MailTls::kImplicit
            : conf::MailTls::kStartTls;
    fault(conf::RefusedSetting(conf::kMailServerVariable, conf::MailServerForm(tls), ""));
  }
  if (mailer.from().empty()) {
    fault(conf::RefusedSetting(conf::kMailFromVariable, conf::kMailAddressForm, ""));
  }
  if (receiver.addresses.empty()) {
    fault(conf::RefusedSetting(receiver.setting, conf::kMailListForm, ""));
  }
  const platform::mail::Message message{.from = mailer.from(),
                                        .to = receiver.addresses,
                                        .subject = title,
                                        .body = content,
                                        .html = html};
  std::optional<platform::net::Deadline> until;
  if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    until = platform::net::Deadline{.at = *deadline,
                                    .budget = std::max(left, std::chrono::milliseconds(0))};
  }
  if (auto error = mailer.sender_->Send(message, until); !error.ok()) fault(*error);
}

}  // namespace util
