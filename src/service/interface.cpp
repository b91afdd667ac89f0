#include "service/interface.hpp"

#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/redis/reply.hpp"
#include "service/conf/settings.hpp"
#include "service/report_text.hpp"
#include "service/statistics.hpp"
#include "service/util/sendemail.hpp"

namespace service {
namespace {

constexpr std::string_view kDurationSubject = "接口耗时情况";
constexpr std::string_view kCounterSubject = "接口调用量";
constexpr std::string_view kDayHeader = "day";

enum class Report { kDuration, kCounter };

void Mail(const std::string& title, const std::string& content, Report report) {
  auto mailer = util::Mailer::Create(conf::Deployment(), util::MidnightJob::kOff);
  if (!mailer) throw std::runtime_error("SendEmail: " + mailer.error().text);
  util::SendEmail(
      *mailer, title, content,
      report == Report::kDuration ? mailer->duration_mail_to() : mailer->counter_mail_to());
}

}  // namespace

void DurationCalcAndSendEmail(const std::string& day) {
  std::string info;
  Duration(day,
           [&info](const std::string& sysName, const platform::redis::MemberScores& durations) {
             const std::string printed = AppendDurationSection(sysName, durations, info);
             if (!printed.empty()) platform::log::Print(printed);
           });
  Mail(std::string(kDurationSubject) + day, info, Report::kDuration);
}

void CounterCalcAndSendEmail(const std::string& day) {
  std::string info;
  Counter(day, [&info](const std::string& sysName, const platform::redis::MemberScores& durations) {
    AppendCounterSection(sysName, durations, info);
  });
  Mail(std::string(kCounterSubject) + day, info, Report::kCounter);
}

void DurationInterface(const platform::http::Request& request, platform::http::Response&) {
  DurationCalcAndSendEmail(std::string(request.Header(kDayHeader)));
}

void CounterInterface(const platform::http::Request& request, platform::http::Response&) {
  CounterCalcAndSendEmail(std::string(request.Header(kDayHeader)));
}

}  // namespace service
