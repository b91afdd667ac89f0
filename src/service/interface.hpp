#pragma once
// The daily reports and their HTTP triggers.
//
// A report builder reads one day's statistics from Redis (statistics.hpp), composes the report
// text (report_text.hpp) and mails it, all in the calling thread, and returns once the mail has
// gone. A failed scan or a failed delivery is a fault of the calling task (an exception): no
// report, or no further report, for that trigger. Builders share nothing but the Redis pool, so
// any number may run at once.

#include <string>

namespace service {

// The latency report of `day`: subject "接口耗时情况" followed by the day, sent to the
// latency report's recipients.
void DurationCalcAndSendEmail(const std::string& day);

// The call-count report of `day`: subject "接口调用量" followed by the day, sent to the
// call-count report's recipients.
void CounterCalcAndSendEmail(const std::string& day);

}  // namespace service
