#pragma once
// The daily reports and their HTTP triggers.
//
// A report builder reads one day's statistics from Redis (statistics.hpp), composes the report
// text (report_text.hpp: one section per key, in the order the reader delivers the keys) and
// mails it (util::SendEmail), all in the calling thread, and returns once the mail has gone. The
// mail is sent also when no key matched: its body is then empty. With MIRABELT_MAIL_HTML=on the
// mail also carries the report's HTML form with its charts (report_html.hpp); its text part is
// the same body. A failed scan or a failed
// delivery is a fault of the calling task (an exception): no report, or no further report, for
// that trigger. Every run is counted in the context's report stats by its trigger and its end,
// also when a fault ends it (report_stats.hpp).
//
// The handlers serve "/duration" and "/counter": the day is the request's "day" header (name in
// any case, the first value, "" when absent); method, query and body play no part. The answer,
// status 200 with an empty body, is written only after the mail has gone; a fault leaves it to
// the HTTP server, which logs it and closes the connection without an answer. main binds them
// to its context when it registers the routes.
//
// Every run has until the context's report_timeout (MIRABELT_REPORT_TIMEOUT) after its start: a
// Redis command or a mail delivery step that would run past it fails with a time-out, which ends
// the run as any failure of that step does (its error line, no answer, its Redis connection
// broken and dropped).
//
// Thread safety: builders and handlers share nothing but what the context holds, so any number
// may run at once.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "service/context.hpp"
#include "service/report_stats.hpp"
#include "service/report_text.hpp"

namespace service {

// One report of one day, read and composed, not mailed: its subject, its text (the mail's
// body) and, when asked for, the same sections as a model for the HTML form.
struct ComposedReport {
  std::string title;
  std::string text;
  std::vector<ReportSection> sections;  // empty unless ReportForms::kTextAndModel
};
enum class ReportForms { kText, kTextAndModel };

// Reads `day`'s statistics and composes `report` as its builder does, printing what the builder
// prints; a failed scan is the same fault. The builders and the preview share it, so that the
// preview shows exactly what the mail carries. No Redis step runs past `deadline`.
ComposedReport ComposeReport(const Context& context, Report report, const std::string& day,
                             ReportForms forms, std::chrono::steady_clock::time_point deadline);

// When a report run that starts now must have ended: MIRABELT_REPORT_TIMEOUT from now.
std::chrono::steady_clock::time_point ReportDeadline(const Context& context);

// The latency report of `day`: subject "接口耗时情况" followed by the day, sent to the
// latency report's recipients.
void DurationCalcAndSendEmail(const Context& context, Trigger trigger, const std::string& day);

// The call-count report of `day`: subject "接口调用量" followed by the day, sent to the
// call-count report's recipients.
void CounterCalcAndSendEmail(const Context& context, Trigger trigger, const std::string& day);

// Route "/duration": DurationCalcAndSendEmail for the request's day.
void DurationInterface(const Context& context, const platform::http::Request& request,
                       platform::http::Response& response);

// Route "/counter": CounterCalcAndSendEmail for the request's day.
void CounterInterface(const Context& context, const platform::http::Request& request,
                      platform::http::Response& response);

inline constexpr std::string_view kDurationPath = "/duration";
inline constexpr std::string_view kCounterPath = "/counter";

// A request for one of the two routes whose client went away before a worker took it: counted
// as an abandoned run of its report (HTTP trigger). Other paths count nothing.
void AbandonedInterface(const Context& context, const platform::http::Request& request);

}  // namespace service
