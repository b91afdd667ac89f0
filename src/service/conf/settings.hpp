#pragma once
// Deployment settings: values fixed for a deployment, read once from the environment at start-up.
//
// main calls Load() and then Install() before any other thread exists; every other part of the
// service reads them through Deployment() afterwards, without a lock. The mail password is held
// here only to be handed to the SMTP login; nothing prints it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace conf {

struct Settings {
  std::vector<std::string> brokers{"localhost:9092"};
  std::string kafka_group = "another-group-test";
  std::string kafka_topic = "miraBelt.tech.brave.pro";
  std::string influx_server = "localhost:8086";
  std::string redis_server = "localhost:6379";  // default of the redisServer option
  std::string mail_server;                      // host, or host:port (port defaults to 587)
  std::string mail_user;                        // empty: no SMTP authentication
  std::string mail_password;
  std::string mail_from;
  std::vector<std::string> duration_mail_to;
  std::vector<std::string> counter_mail_to;
  std::string mail_ca_file;  // optional PEM trust roots, added to the system's store
  // The most message bytes, in KiB, buffered per claimed partition between fetching and the
  // handler: kMinBufferKb to kMaxBufferKb, the Kafka client's range. The buffer of an instance
  // holding P partitions is bounded by P times this.
  int kafka_partition_buffer_kbytes = 65536;
};

inline constexpr int kMinBufferKb = 1;
inline constexpr int kMaxBufferKb = 2097151;

// Looks up one environment variable; empty optional when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the MIRABELT_* variables through `env` (the process environment by default). Fails,
// naming the variable, when MIRABELT_KAFKA_BUFFER_KB is not a whole number in its range.
platform::base::Result<Settings> Load(const EnvLookup& env = {});

// Makes `settings` the process-wide deployment settings. REQUIRES: called once, by main, before
// any other thread starts.
void Install(Settings settings);

// The process-wide deployment settings (the built-in defaults until Install runs).
const Settings& Deployment();

}  // namespace conf
