#include "service/util/sendemail.hpp"

#include <stdexcept>
#include <utility>

#include "platform/base/host_port.hpp"

namespace util {
namespace {

constexpr const char* kSubmissionPort = "587";

// "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 literal counts as a host.
platform::base::HostPort MailServerAddress(const std::string& server) {
  auto split = platform::base::SplitHostPort(server);
  if (split && !split->port.empty()) return *split;
  std::string host = split ? split->host : server;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, kSubmissionPort};
}

}  // namespace

platform::base::Result<Mailer> Mailer::Create(const conf::Settings& settings) {
  const platform::base::HostPort server = MailServerAddress(settings.mail_server);
  platform::mail::SmtpOptions options;
  options.host = server.host;
  options.port = server.port;
  options.user = settings.mail_user;
  options.password = settings.mail_password;
  options.ca_file = settings.mail_ca_file;
  return Mailer(std::move(options), settings.mail_from);
}

void SendEmail(const Mailer& mailer, const std::string& title, const std::string& content,
               const std::vector<std::string>& receiver) {
  const platform::mail::Message message{
      .from = mailer.from(), .to = receiver, .subject = title, .body = content};
  if (auto error = platform::mail::SendMail(mailer.options(), message)) {
    throw std::runtime_error("SendEmail: " + error->text);
  }
}

}  // namespace util
