#pragma once
// Named zones and local times for the scheduler's table tests: instants written the way a zone
// shows them, offset included, so that a time shown twice is unambiguous.

#include <memory>
#include <string>

#include "platform/base/clock.hpp"

namespace testing_support {

// The zone `name` from the system's zoneinfo. Throws std::runtime_error when it cannot be read.
std::unique_ptr<platform::base::TimeZone> NamedZone(const std::string& name);

// The instant written "2019-03-31 00:00:00 +0100". Throws std::invalid_argument on another form.
platform::base::TimePoint LocalInstant(const std::string& local);

// `t` as `zone` shows it, in LocalInstant's form.
std::string LocalText(const platform::base::TimeZone& zone, platform::base::TimePoint t);

}  // namespace testing_support
