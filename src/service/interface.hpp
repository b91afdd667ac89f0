#pragma once
// The daily reports and their HTTP triggers.
//
// A report builder reads one day's statistics from Redis (statistics.hpp), composes the report
// text (report_text.hpp: one section per key, in the order the reader delivers the keys) and
// mails it (util::SendEmail), all in the calling thread, and returns once the mail has gone. The
// mail is sent also when no key matched: its body is then empty. A failed scan or a failed
// delivery is a fault of the calling task (an exception): no report, or no further report, for
// that trigger.
//
// The handlers serve "/duration" and "/counter": the day is the request's "day" header (name in
// any case, the first value, "" when absent); method, query and body play no part. The answer,
// status 200 with an empty body, is written only after the mail has gone; a fault leaves it to
// the HTTP server, which logs it and closes the connection without an answer.
//
// Thread safety: builders and handlers share nothing but the Redis pool, so any number may run
// at once. REQUIRES: conf::Pool is set and the deployment settings are installed.

#include <string>

#include "platform/http/http.hpp"

namespace service {

// The latency report of `day`: subject "接口耗时情况" followed by the day, sent to the
// latency report's recipients.
void DurationCalcAndSendEmail(const std::string& day);

// The call-count report of `day`: subject "接口调用量" followed by the day, sent to the
// call-count report's recipients.
void CounterCalcAndSendEmail(const std::string& day);

// Route "/duration": DurationCalcAndSendEmail for the request's day.
void DurationInterface(const platform::http::Request& request, platform::http::Response& response);

// Route "/counter": CounterCalcAndSendEmail for the request's day.
void CounterInterface(const platform::http::Request& request, platform::http::Response& response);

}  // namespace service
