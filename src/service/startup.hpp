#pragma once
// Steps of the start-up routine that need more than one call: kept here so that main reads as
// the plain sequence of start-up steps.
//
// Thread safety: for the main task during start-up only.

#include <string_view>

#include "platform/log/log.hpp"

namespace service {

// Creates (or empties) the service log `file_name` in the working directory and returns the
// service logger on it: prefix "[Info]", local date and time, full source location. When the
// file cannot be created, ends the process through the standard logger's fatal line
// "create file error <error text>" (exit status 1).
platform::log::Logger CreateServiceLog(std::string_view file_name);

}  // namespace service
