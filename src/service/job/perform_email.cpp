/*
 * Sets up the nightly trigger of the two reports, either run directly by the scheduler or passed
 * through a MidnightGroup. Both ways use the same pair of report callbacks, bound to the service
 * context. For the shared form, MakeMidnightGroup comes first, since its group is what the second
 * AutoEmailPerformInfo schedules.
 */
#include "service/job/perform_email.hpp"

#include <string>

#include "platform/log/log.hpp"
#include "service/consumer_options.hpp"
#include "service/interface.hpp"
#include "service/job/midnight.hpp"

namespace job {
namespace {

// librdkafka's default rebalance time-out, when the consumer's properties do not set one.
constexpr std::chrono::milliseconds kDefaultRebalanceTimeout{300000};

// The callbacks keep a reference to `context`, so every copy of them depends on it staying alive.
MidnightReports Reports(const service::Context& context) {
  return MidnightReports{
      .counter =
          [&context](const std::string& day) {
            service::CounterCalcAndSendEmail(context, service::Trigger::kMidnight, day);
          },
      .duration =
          [&context](const std::string& day) {
            service::DurationCalcAndSendEmail(context, service::Trigger::kMidnight, day);
          }};
}

// The rebalance time-out that the consumer sends with its joins: max.poll.interval.ms.
std::chrono::milliseconds RebalanceTimeout(const conf::Settings& settings) {
  std::chrono::milliseconds timeout = kDefaultRebalanceTimeout;
  for (const platform::kafka::Property& p : service::ConsumerClientOptions(settings).properties) {
    // The loop does not stop at a match, so the last readable entry wins: "60000" gives 60
    // seconds, and no entry leaves 300.
    if (p.name != "max.poll.interval.ms") continue;
    try {
      timeout = std::chrono::milliseconds(std::stoll(p.value));
    } catch (...) {
      // librdkafka refuses the value itself; the consumer reports it.
    }
  }
  return timeout;
}

}  // namespace

std::unique_ptr<platform::cron::Scheduler> AutoEmailPerformInfo(const service::Context& context) {
  auto scheduler = std::make_unique<platform::cron::Scheduler>(context.zone, context.clock, nullptr,
                                                               context.report_workers);
  if (!RegisterMidnightJob(*scheduler, context.zone, Reports(context)).ok()) {
    platform::log::Print("err");
  }
  // Started after registration, so the loop finds the job already in place.
  scheduler->Start();
  return scheduler;
}

std::unique_ptr<platform::cron::Scheduler> AutoEmailPerformInfo(const service::Context& context,
                                                                MidnightGroup& group) {
  auto scheduler = std::make_unique<platform::cron::Scheduler>(context.zone, context.clock, nullptr,
                                                               context.report_workers);
  // The result can be dropped because RunMidnight has counted it; a report's fault still passes
  // through the lambda to the scheduler.
  if (!scheduler
           ->AddFunc("@midnight", "midnight",
                     [&group](platform::base::TimePoint now) { (void)group.RunMidnight(now); })
           .ok()) {
    platform::log::Print("err");
  }
  scheduler->Start();
  return scheduler;
}

std::unique_ptr<MidnightGroup> MakeMidnightGroup(const service::Context& context) {
  // Both options are given here, so the defaults in Options do not apply. Catch-ups share the
  // queue that the scheduler's runs use.
  return std::make_unique<MidnightGroup>(
      MidnightGroup::Options{.catchup = context.settings.midnight_catchup,
                             .rebalance_wait = RebalanceTimeout(context.settings)},
      context.clock, context.zone, Reports(context), *context.report_workers);
}

}  // namespace job
