#include "service/startup.hpp"

#include <string>

namespace service {

platform::log::Logger CreateServiceLog(std::string_view file_name) {
  auto created = platform::log::CreateFile(file_name);
  if (!created) platform::log::Fatal("create file error " + created.error().text);
  return platform::log::Logger(
      std::move(*created), "[Info]",
      platform::log::kDate | platform::log::kTime | platform::log::kLongFile);
}

}  // namespace service
