/*
 * Composes a day's report from Redis statistics and mails it, for HTTP requests and for other
 * triggers. The HTTP handlers take the day from the request and call the two public builders,
 * which differ only in the report they pass to SendReport. That function opens the run's
 * accounting, fixes one deadline, composes the text, renders HTML if it is enabled, and mails the
 * result. Everything runs in sequence on the calling thread, and an exception from any step skips
 * the rest.
 */
#include "service/interface.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/log/log.hpp"
#include "platform/redis/reply.hpp"
#include "service/report_html.hpp"
#include "service/report_text.hpp"
#include "service/statistics.hpp"
#include "service/util/sendemail.hpp"

namespace service {
namespace {

constexpr std::string_view kDurationSubject = "接口耗时情况";
constexpr std::string_view kCounterSubject = "接口调用量";
constexpr std::string_view kDayHeader = "day";

// Mails `report` of `day`, with its HTML form when the settings ask for it, and counts the run.
// Every Redis and SMTP step of the run fails once the run's deadline has passed.
void SendReport(const Context& context, Report report, Trigger trigger, const std::string& day) {
  // Created before the first step that can throw, so that a failed Redis scan is also counted as a
  // run.
  ReportRun run(context.report_stats, report, trigger);
  // Taken once and shared by reading and mailing, so the steps do not each get a full time-out:
  // with a limit of 60 s, a composition that takes 50 s leaves 10 s for the mail.
  const auto deadline = ReportDeadline(context);
  const bool html_on = context.settings.mail_html == conf::Settings::MailHtml::kOn;
  const ComposedReport composed = ComposeReport(
      context, report, day, html_on ? ReportForms::kTextAndModel : ReportForms::kText, deadline);
  // Declared outside the if because SendEmail receives a pointer to it; it has to live until that
  // call returns. When it stays empty the pointer is null.
  std::optional<platform::mail::HtmlAlternative> html;
  if (html_on) {
    html = RenderReportHtml(composed.title, composed.sections,
                            static_cast<size_t>(context.settings.mail_html_charts),
                            ImageLinks::kContentId);
  }
  run.Mailing();
  util::SendEmail(context.mailer, composed.title, composed.text,
                  report == Report::kDuration ? context.mailer.duration_mail_to()
                                              : context.mailer.counter_mail_to(),
                  html ? &*html : nullptr, deadline);
  // Reached only when SendEmail returns normally; a delivery that throws leaves the run without
  // this mark.
  run.Sent();
}

}  // namespace

std::chrono::steady_clock::time_point ReportDeadline(const Context& context) {
  // The steady clock keeps the limit unaffected by changes to the wall clock. The cast is needed
  // because the setting may have another duration type than the clock.
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             context.settings.report_timeout);
}

ComposedReport ComposeReport(const Context& context, Report report, const std::string& day,
                             ReportForms forms, std::chrono::steady_clock::time_point deadline) {
  ComposedReport out;
  const bool model = forms == ReportForms::kTextAndModel;
  std::string& info = out.text;
  std::vector<ReportSection>& sections = out.sections;
  // Every report other than kDuration takes the else branch, and SendReport picks recipients by
  // the same test. A new Report value would be composed and mailed as the call-count report unless
  // both places change.
  if (report == Report::kDuration) {
    // The day follows the subject with no separator, so an empty day leaves the subject alone.
    out.title = std::string(kDurationSubject) + day;
    Duration(
        context.pool, day,
        [&info, &sections, model](const std::string& sysName,
                                  const platform::redis::MemberScores& durations) {
          // Appends the section to the mail text and returns what should also go to the log, which
          // may be nothing. The text and the model section are added in the same callback, so both
          // forms list the keys in the same order.
          const std::string printed = AppendDurationSection(sysName, durations, info);
          if (!printed.empty()) platform::log::Print(printed);
          if (model) sections.push_back(DurationSection(sysName, durations));
        },
        deadline);
  } else {
    out.title = std::string(kCounterSubject) + day;
    Counter(
        context.pool, day,
        [&info, &sections, model](const std::string& sysName,
                                  const platform::redis::MemberScores& durations) {
          AppendCounterSection(sysName, durations, info);
          if (model) sections.push_back(CounterSection(sysName, durations));
        },
        deadline);
  }
  return out;
}

void DurationCalcAndSendEmail(const Context& context, Trigger trigger, const std::string& day) {
  SendReport(context, Report::kDuration, trigger, day);
}

void CounterCalcAndSendEmail(const Context& context, Trigger trigger, const std::string& day) {
  SendReport(context, Report::kCounter, trigger, day);
}

void DurationInterface(const Context& context, const platform::http::Request& request,
                       platform::http::Response&) {
  DurationCalcAndSendEmail(context, Trigger::kHttp, std::string(request.Header(kDayHeader)));
}

void CounterInterface(const Context& context, const platform::http::Request& request,
                      platform::http::Response&) {
  CounterCalcAndSendEmail(context, Trigger::kHttp, std::string(request.Header(kDayHeader)));
}

// Counts directly in the stats without a ReportRun, since no run began: nothing is read from Redis
// and no mail is sent. The path must match exactly.
void AbandonedInterface(const Context& context, const platform::http::Request& request) {
  if (request.path == kDurationPath) {
    context.report_stats.RecordAbandoned(Report::kDuration, Trigger::kHttp);
  } else if (request.path == kCounterPath) {
    context.report_stats.RecordAbandoned(Report::kCounter, Trigger::kHttp);
  }
}

}  // namespace service
