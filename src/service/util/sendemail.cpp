#include "service/util/sendemail.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/base/host_port.hpp"
#include "platform/base/quote.hpp"

namespace util {
namespace {

constexpr uint16_t kSubmissionPort = 587;

constexpr std::string_view kServerVariable = "MIRABELT_MAIL_SERVER";
constexpr std::string_view kFromVariable = "MIRABELT_MAIL_FROM";
constexpr std::string_view kDurationVariable = "MIRABELT_DURATION_MAIL_TO";
constexpr std::string_view kCounterVariable = "MIRABELT_COUNTER_MAIL_TO";
constexpr std::string_view kCaFileVariable = "MIRABELT_MAIL_CA_FILE";

constexpr std::string_view kServerForm = "want host or host:port (port 587 by default)";
constexpr std::string_view kAddressForm = "want a bare address (local-part@domain)";
constexpr std::string_view kListForm = "want comma-separated bare addresses (local-part@domain)";
constexpr std::string_view kCaFileForm =
    "want a readable PEM file holding at least one certificate";
constexpr std::string_view kRequired = " (required with -quartz)";

// "<variable>: <form>, got "<value>"<why>": the value quoted with escapes, so that the line stays
// one line whatever the environment held.
platform::base::Error Refuse(std::string_view variable, std::string_view form,
                             std::string_view value, std::string_view why = {}) {
  std::string text(variable);
  text.append(": ").append(form).append(", got ").append(platform::base::Quote(value));
  text.append(why);
  return platform::base::Error{std::move(text)};
}

platform::base::Result<platform::base::Endpoint> MailServer(const std::string& server) {
  auto endpoint = platform::base::ParseEndpoint(server, platform::base::Transport::kTcp,
                                                platform::base::PortUse::kConnect, kSubmissionPort);
  if (!endpoint) {
    // The reason without ParseEndpoint's "address <value>: ", which the line shows already.
    std::string_view why = endpoint.error().text;
    const std::string prefix = "address " + server + ": ";
    if (why.starts_with(prefix)) why.remove_prefix(prefix.size());
    return Refuse(kServerVariable, kServerForm, server, " (" + std::string(why) + ")");
  }
  if (endpoint->host.empty()) return Refuse(kServerVariable, kServerForm, server, " (no host)");
  return endpoint;
}

platform::base::Result<Recipients> RecipientList(std::string_view variable,
                                                 const std::vector<std::string>& addresses,
                                                 MidnightJob job) {
  if (addresses.empty() && job == MidnightJob::kOn) {
    return Refuse(variable, kListForm, "", kRequired);
  }
  for (const std::string& address : addresses) {
    if (!platform::mail::IsAddrSpec(address)) {
      return Refuse(variable, kListForm, address, " in the list");
    }
  }
  return Recipients{std::string(variable), addresses};
}

}  // namespace

platform::base::Result<Mailer> Mailer::Create(const conf::Settings& settings, MidnightJob job) {
  platform::mail::SmtpOptions options;
  if (!settings.mail_server.empty()) {
    auto server = MailServer(settings.mail_server);
    if (!server) return server.error();
    options.host = std::move(server->host);
    options.port = server->port;
  } else if (job == MidnightJob::kOn) {
    return Refuse(kServerVariable, kServerForm, "", kRequired);
  }
  if (settings.mail_from.empty() ? job == MidnightJob::kOn
                                 : !platform::mail::IsAddrSpec(settings.mail_from)) {
    return Refuse(kFromVariable, kAddressForm, settings.mail_from,
                  settings.mail_from.empty() ? kRequired : std::string_view());
  }
  auto duration = RecipientList(kDurationVariable, settings.duration_mail_to, job);
  if (!duration) return duration.error();
  auto counter = RecipientList(kCounterVariable, settings.counter_mail_to, job);
  if (!counter) return counter.error();

  std::optional<platform::mail::SmtpSender> sender;
  std::string host = options.host;
  if (!settings.mail_server.empty() || !settings.mail_ca_file.empty()) {
    auto tls = platform::mail::TlsClientContext::WithSystemRoots();
    if (!tls) return tls.error();
    if (!settings.mail_ca_file.empty()) {
      if (auto error = tls->AddRootsFrom(settings.mail_ca_file)) {
        return Refuse(kCaFileVariable, kCaFileForm, settings.mail_ca_file,
                      " (" + error->text + ")");
      }
    }
    options.user = settings.mail_user;
    options.password = settings.mail_password;
    sender.emplace(std::move(options), std::move(*tls));
  }
  return Mailer(std::move(sender), std::move(host), settings.mail_from, std::move(*duration),
                std::move(*counter));
}

void SendEmail(const Mailer& mailer, const std::string& title, const std::string& content,
               const Recipients& receiver) {
  auto fault = [](const platform::base::Error& error) {
    throw std::runtime_error("SendEmail: " + error.text);
  };
  // Settings an instance without the midnight job may lack until a report is asked for.
  if (!mailer.sender_ || mailer.server_host().empty()) {
    fault(Refuse(kServerVariable, kServerForm, ""));
  }
  if (mailer.from().empty()) fault(Refuse(kFromVariable, kAddressForm, ""));
  if (receiver.addresses.empty()) fault(Refuse(receiver.setting, kListForm, ""));
  const platform::mail::Message message{
      .from = mailer.from(), .to = receiver.addresses, .subject = title, .body = content};
  if (auto error = mailer.sender_->Send(message)) fault(*error);
}

}  // namespace util
