#include "service/startup.hpp"

#include <string>

namespace service {

platform::log::Logger CreateServiceLog(std::string_view file_name) {
  platform::log::CreateFileResult created = platform::log::CreateFile(file_name);
  if (!created.file) platform::log::Fatal("create file error " + created.error);
  return platform::log::Logger(
      std::move(*created.file), "[Info]",
      platform::log::kDate | platform::log::kTime | platform::log::kLongFile);
}

}  // namespace service
