#include "service/util/sendemail.hpp"

#include <stdexcept>
#include <utility>

#include "platform/base/host_port.hpp"

namespace util {
namespace {

constexpr uint16_t kSubmissionPort = 587;

}  // namespace

platform::base::Result<Mailer> Mailer::Create(const conf::Settings& settings) {
  platform::mail::SmtpOptions options;
  if (!settings.mail_server.empty()) {
    auto server =
        platform::base::ParseEndpoint(settings.mail_server, platform::base::Transport::kTcp,
                                      platform::base::PortUse::kConnect, kSubmissionPort);
    if (!server) return platform::base::Error{"MIRABELT_MAIL_SERVER: " + server.error().text};
    options.host = std::move(server->host);
    options.port = server->port;
  }
  options.user = settings.mail_user;
  options.password = settings.mail_password;
  auto tls = platform::mail::TlsClientContext::WithSystemRoots();
  if (!tls) return tls.error();
  if (!settings.mail_ca_file.empty()) {
    if (auto error = tls->AddRootsFrom(settings.mail_ca_file)) {
      return platform::base::Error{"MIRABELT_MAIL_CA_FILE: " + settings.mail_ca_file + ": " +
                                   error->text};
    }
  }
  return Mailer(platform::mail::SmtpSender(std::move(options), std::move(*tls)),
                settings.mail_from);
}

void SendEmail(const Mailer& mailer, const std::string& title, const std::string& content,
               const std::vector<std::string>& receiver) {
  const platform::mail::Message message{
      .from = mailer.from(), .to = receiver, .subject = title, .body = content};
  if (auto error = mailer.sender().Send(message)) {
    throw std::runtime_error("SendEmail: " + error->text);
  }
}

}  // namespace util
