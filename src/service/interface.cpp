#include "service/interface.hpp"

#include <chrono>
#include <string_view>

#include "platform/log/log.hpp"
#include "platform/redis/reply.hpp"
#include "service/report_text.hpp"
#include "service/statistics.hpp"
#include "service/util/sendemail.hpp"

namespace service {
namespace {

constexpr std::string_view kDurationSubject = "接口耗时情况";
constexpr std::string_view kCounterSubject = "接口调用量";
constexpr std::string_view kDayHeader = "day";

// Mails the composed report and counts the run's end.
void MailReport(const Context& context, ReportRun& run, const std::string& title,
                const std::string& content, const util::Recipients& receiver,
                std::chrono::steady_clock::time_point deadline) {
  run.Mailing();
  util::SendEmail(context.mailer, title, content, receiver, deadline);
  run.Sent();
}

// The run's end at the latest: every Redis and SMTP step fails once it has passed.
std::chrono::steady_clock::time_point RunDeadline(const Context& context) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             context.settings.report_timeout);
}

}  // namespace

void DurationCalcAndSendEmail(const Context& context, Trigger trigger, const std::string& day) {
  ReportRun run(context.report_stats, Report::kDuration, trigger);
  const auto deadline = RunDeadline(context);
  std::string info;
  Duration(
      context.pool, day,
      [&info](const std::string& sysName, const platform::redis::MemberScores& durations) {
        const std::string printed = AppendDurationSection(sysName, durations, info);
        if (!printed.empty()) platform::log::Print(printed);
      },
      deadline);
  MailReport(context, run, std::string(kDurationSubject) + day, info,
             context.mailer.duration_mail_to(), deadline);
}

void CounterCalcAndSendEmail(const Context& context, Trigger trigger, const std::string& day) {
  ReportRun run(context.report_stats, Report::kCounter, trigger);
  const auto deadline = RunDeadline(context);
  std::string info;
  Counter(
      context.pool, day,
      [&info](const std::string& sysName, const platform::redis::MemberScores& durations) {
        AppendCounterSection(sysName, durations, info);
      },
      deadline);
  MailReport(context, run, std::string(kCounterSubject) + day, info,
             context.mailer.counter_mail_to(), deadline);
}

void DurationInterface(const Context& context, const platform::http::Request& request,
                       platform::http::Response&) {
  DurationCalcAndSendEmail(context, Trigger::kHttp, std::string(request.Header(kDayHeader)));
}

void CounterInterface(const Context& context, const platform::http::Request& request,
                      platform::http::Response&) {
  CounterCalcAndSendEmail(context, Trigger::kHttp, std::string(request.Header(kDayHeader)));
}

void AbandonedInterface(const Context& context, const platform::http::Request& request) {
  if (request.path == kDurationPath) {
    context.report_stats.RecordAbandoned(Report::kDuration, Trigger::kHttp);
  } else if (request.path == kCounterPath) {
    context.report_stats.RecordAbandoned(Report::kCounter, Trigger::kHttp);
  }
}

}  // namespace service
