// Fuzzes the reading of partition 0's committed metadata, which any client of the group may have
// written: RecordedDay must take exactly the texts that MidnightRecord makes, give back the day
// they were made from, and refuse everything else without a fault.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "service/job/midnight_group.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> day = job::RecordedDay(text);
  if (day && job::MidnightRecord(*day) != text) std::abort();
  if (job::RecordedDay(job::MidnightRecord(text)) != std::string(text)) std::abort();
  return 0;
}
