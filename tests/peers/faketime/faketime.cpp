/*
 * Builds the environment that preloads the shim and libfaketime into a child, from paths fixed at
 * compile time.
 */
#include "faketime.hpp"

#include <string_view>

namespace testing_support {

bool FakeTimeAvailable() {
  // CMake's find_library leaves a value ending in "-NOTFOUND" when it finds nothing.
  return !std::string_view(MIRABELT_LIBFAKETIME).empty() &&
         !std::string_view(MIRABELT_LIBFAKETIME).ends_with("-NOTFOUND");
}

std::map<std::string, std::string> FakeTimeEnvironment(const std::string& start) {
  // The "@" makes the time a starting point that runs on; without it the clock would stand still.
  return {
      {"LD_PRELOAD", std::string(MIRABELT_FAKETIME_SHIM) + " " + MIRABELT_LIBFAKETIME},
      {"FAKETIME", "@" + start},
      {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
  };
}

std::map<std::string, std::string> FakeTimeFileEnvironment(const std::string& file) {
  return {
      {"LD_PRELOAD", std::string(MIRABELT_FAKETIME_SHIM) + " " + MIRABELT_LIBFAKETIME},
      {"FAKETIME_TIMESTAMP_FILE", file},
      {"FAKETIME_CACHE_DURATION", "1"},
      {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
  };
}

}  // namespace testing_support
