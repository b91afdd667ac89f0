#pragma once
// The report previews of the admin listener: a report composed as its mail would carry it,
// answered to the client and never mailed.
//
//  - GET /reports/duration?day=YYYYMMDD, GET /reports/counter?day=YYYYMMDD;
//  - the answer is "text/plain; charset=utf-8" holding exactly the body that the report's mail
//    carries, or, when the Accept header names text/html, the mail's HTML form with its charts
//    inline as data: URIs ("text/html; charset=utf-8");
//  - a day that is not eight digits: 400 and one line saying so; nothing is read;
//  - a failed scan of Redis: 503 and the reader's error text ("Scan 扫描key出错" and the cause);
//  - the report workers stopped: 503.
//
// A preview runs on the context's report workers (so it counts against their bound like every
// report run) and is counted with trigger "preview". The handler waits for its run.
//
// Thread safety: the handlers may run in any number of threads at once.

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "service/context.hpp"
#include "service/report_stats.hpp"

namespace service {

inline constexpr char kDurationPreviewPath[] = "/reports/duration";
inline constexpr char kCounterPreviewPath[] = "/reports/counter";

// The day of a preview's request target ("/reports/duration?day=20190102"): the first "day"
// query parameter as sent, when it is eight ASCII digits. Nothing else is a day.
std::optional<std::string> PreviewDay(std::string_view target);

// The handler of `report`'s preview route, bound to `context`, which must outlive it.
platform::http::Handler PreviewHandler(const Context& context, Report report);

}  // namespace service
