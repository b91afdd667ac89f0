#include "service/util/sendemail.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/base/host_port.hpp"

namespace util {
namespace {

constexpr uint16_t kSubmissionPort = 587;

constexpr std::string_view kServerVariable = "MIRABELT_MAIL_SERVER";
constexpr std::string_view kFromVariable = "MIRABELT_MAIL_FROM";
constexpr std::string_view kDurationVariable = "MIRABELT_DURATION_MAIL_TO";
constexpr std::string_view kCounterVariable = "MIRABELT_COUNTER_MAIL_TO";
constexpr std::string_view kCaFileVariable = "MIRABELT_MAIL_CA_FILE";

constexpr std::string_view kServerForm = "host or host:port (port 587 by default)";
constexpr std::string_view kAddressForm = "a bare address (local-part@domain)";
constexpr std::string_view kListForm = "comma-separated bare addresses (local-part@domain)";
constexpr std::string_view kCaFileForm = "a readable PEM file holding at least one certificate";
constexpr std::string_view kRequired = " (required with -quartz)";

platform::base::Result<platform::base::Endpoint> MailServer(const std::string& server) {
  auto endpoint = platform::base::ParseEndpoint(server, platform::base::Transport::kTcp,
                                                platform::base::PortUse::kConnect, kSubmissionPort);
  if (!endpoint) {
    // The reason without ParseEndpoint's "address <value>: ", which the line shows already.
    std::string_view why = endpoint.error().text;
    const std::string prefix = "address " + server + ": ";
    if (why.starts_with(prefix)) why.remove_prefix(prefix.size());
    return conf::RefusedSetting(kServerVariable, kServerForm, server,
                                " (" + std::string(why) + ")");
  }
  if (endpoint->host.empty())
    return conf::RefusedSetting(kServerVariable, kServerForm, server, " (no host)");
  return endpoint;
}

platform::base::Result<Recipients> RecipientList(std::string_view variable,
                                                 const std::vector<std::string>& addresses,
                                                 MidnightJob job) {
  if (addresses.empty() && job == MidnightJob::kOn) {
    return conf::RefusedSetting(variable, kListForm, "", kRequired);
  }
  for (const std::string& address : addresses) {
    if (!platform::mail::IsAddrSpec(address)) {
      return conf::RefusedSetting(variable, kListForm, address, " in the list");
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
    return conf::RefusedSetting(kServerVariable, kServerForm, "", kRequired);
  }
  if (settings.mail_from.empty() ? job == MidnightJob::kOn
                                 : !platform::mail::IsAddrSpec(settings.mail_from)) {
    return conf::RefusedSetting(kFromVariable, kAddressForm, settings.mail_from,
                                settings.mail_from.empty() ? kRequired : std::string_view());
  }
  auto duration = RecipientList(kDurationVariable, settings.duration_mail_to, job);
  if (!duration) return duration.error();
  auto counter = RecipientList(kCounterVariable, settings.counter_mail_to, job);
  if (!counter) return counter.error();

  std::optional<platform::mail::SmtpSender> sender;
  if (!settings.mail_server.empty() || !settings.mail_ca_file.empty()) {
    auto tls = platform::mail::TlsClientContext::WithSystemRoots();
    if (!tls) return tls.error();
    if (!settings.mail_ca_file.empty()) {
      if (auto error = tls->AddRootsFrom(settings.mail_ca_file)) {
        return conf::RefusedSetting(kCaFileVariable, kCaFileForm, settings.mail_ca_file,
                                    " (" + error->text + ")");
      }
    }
    options.user = settings.mail_user;
    options.password = settings.mail_password;
    sender.emplace(std::move(options), std::move(*tls));
  }
  return Mailer(std::move(sender), settings.mail_from, std::move(*duration), std::move(*counter));
}

void SendEmail(const Mailer& mailer, const std::string& title, const std::string& content,
               const Recipients& receiver, const platform::mail::HtmlAlternative* html) {
  auto fault = [](const platform::base::Error& error) {
    throw std::runtime_error("SendEmail: " + error.text);
  };
  // Settings an instance without the midnight job may lack until a report is asked for.
  if (!mailer.sender_ || mailer.sender_->options().host.empty()) {
    fault(conf::RefusedSetting(kServerVariable, kServerForm, ""));
  }
  if (mailer.from().empty()) fault(conf::RefusedSetting(kFromVariable, kAddressForm, ""));
  if (receiver.addresses.empty()) fault(conf::RefusedSetting(receiver.setting, kListForm, ""));
  const platform::mail::Message message{.from = mailer.from(),
                                        .to = receiver.addresses,
                                        .subject = title,
                                        .body = content,
                                        .html = html};
  if (auto error = mailer.sender_->Send(message)) fault(*error);
}

}  // namespace util
