#include "service/job/perform_email.hpp"

#include "platform/base/clock.hpp"
#include "platform/cron/scheduler.hpp"
#include "platform/log/log.hpp"
#include "service/interface.hpp"
#include "service/job/midnight.hpp"

namespace job {

void AutoEmailPerformInfo() {
  // Never destroyed: its loop runs until the process ends.
  auto* scheduler = new platform::cron::Scheduler(platform::base::LocalTimeZone());
  if (RegisterMidnightJob(*scheduler, platform::base::LocalTimeZone(),
                          MidnightReports{.counter = service::CounterCalcAndSendEmail,
                                          .duration = service::DurationCalcAndSendEmail})) {
    platform::log::Print("err");
  }
  scheduler->Start();
}

}  // namespace job
