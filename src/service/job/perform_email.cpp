#include "service/job/perform_email.hpp"

#include "platform/log/log.hpp"
#include "service/interface.hpp"
#include "service/job/midnight.hpp"

namespace job {

std::unique_ptr<platform::cron::Scheduler> AutoEmailPerformInfo(const service::Context& context) {
  auto scheduler = std::make_unique<platform::cron::Scheduler>(context.zone, context.clock, nullptr,
                                                               context.report_workers);
  const MidnightReports reports{
      .counter =
          [&context](const std::string& day) {
            service::CounterCalcAndSendEmail(context, service::Trigger::kMidnight, day);
          },
      .duration =
          [&context](const std::string& day) {
            service::DurationCalcAndSendEmail(context, service::Trigger::kMidnight, day);
          }};
  if (!RegisterMidnightJob(*scheduler, context.zone, reports).ok()) platform::log::Print("err");
  scheduler->Start();
  return scheduler;
}

}  // namespace job
