#pragma once
// Parsers for the kernel's process files, as pure functions. Internal to the process layer.
//
// Thread safety: plain functions of their input.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::process::internal {

// The fields of /proc/<pid>/stat that the process metrics need (proc(5) numbers them 14, 15,
// 22, 23 and 24).
struct ProcStat {
  uint64_t user_ticks = 0;
  uint64_t system_ticks = 0;
  uint64_t start_ticks = 0;  // after boot
  uint64_t virtual_bytes = 0;
  uint64_t resident_pages = 0;
};

// The fields of one /proc/<pid>/stat line; nullopt when it is not one. The command name (field
// 2) is in parentheses and may hold blanks and parentheses of its own.
std::optional<ProcStat> ParseProcStat(std::string_view text);

}  // namespace platform::process::internal
