#pragma once
// What the reports side of the service works with, handed to it instead of read from process
// globals: the deployment settings, the Redis pool, the mail sender, the clock and the time zone,
// the report counters, and the work queue that bounds the report runs in progress.
//
// main builds one context during start-up, before any other thread exists, and passes it to the
// report routes and the midnight job; a test builds its own around its own peers. A context
// refers to what it names and owns none of it: each must outlive every user of the context
// (main keeps them for the rest of the process's life).
//
// Thread safety: every member may be used from any thread: the settings and the mail sender are
// immutable, and the pool and the counters guard themselves.

#include "platform/base/clock.hpp"
#include "platform/redis/pool.hpp"
#include "platform/work/work_queue.hpp"
#include "service/conf/settings.hpp"
#include "service/report_stats.hpp"
#include "service/util/sendemail.hpp"

namespace service {

struct Context {
  const conf::Settings& settings;
  platform::redis::Pool& pool;           // the statistics in Redis
  const util::Mailer& mailer;            // the sender and the recipient lists of the two reports
  const platform::base::Clock& clock;    // the wall clock the midnight job runs by
  const platform::base::TimeZone& zone;  // the zone its midnight and day stamps are in
  ReportStats& report_stats;
  // The workers every report run takes one of, over HTTP and at midnight alike; null: each
  // midnight run is a thread of its own (the HTTP server is given the queue by main).
  platform::work::WorkQueue* report_workers = nullptr;
};

}  // namespace service
