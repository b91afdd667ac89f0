/*
 * Turns `name=value` text into property entries and asks librdkafka whether it accepts them, one
 * at a time or as a whole consumer configuration. The parser works on views into the caller's text
 * and copies out just the names and values; it does not judge which names exist. CheckProperty and
 * CheckClient leave that to librdkafka, each on a scratch configuration of its own.
 */
#include "platform/kafka/properties.hpp"

#include <librdkafka/rdkafka.h>

#include <memory>

namespace platform::kafka {
namespace {

struct ConfDeleter {
  void operator()(rd_kafka_conf_t* conf) const { rd_kafka_conf_destroy(conf); }
};
using ConfPtr = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;
// Skips the consumer close that a plain rd_kafka_destroy would do first; the scratch handle never
// subscribes, so it has no group to leave.
struct HandleDeleter {
  void operator()(rd_kafka_t* rk) const {
    rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  }
};
using HandlePtr = std::unique_ptr<rd_kafka_t, HandleDeleter>;

void DropLog(const rd_kafka_t*, int, const char*, const char*) noexcept {}

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Every occurrence of `secret` in `text` replaced.
std::string Hide(std::string text, std::string_view secret) {
  constexpr std::string_view kHidden = "(hidden)";
  // An empty secret would be found at every position and the loop would never end.
  if (secret.empty()) return text;
  // The search goes on after the inserted text, so a secret that occurs in it, such as "d", is not
  // replaced again without end.
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kHidden.size())) {
    text.replace(at, secret.size(), kHidden);
  }
  return text;
}

}  // namespace

ParsedProperties ParseProperties(std::string_view text) {
  ParsedProperties parsed;
  int line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The length is given because "\0" taken as a C string is empty. A NUL cannot be let through:
    // CheckProperty passes c_str(), where it would cut the value short.
    if (Contains(line, std::string_view("\0", 1))) {
      parsed.error = PropertyError{line_number, "a NUL byte"};
      return parsed;
    }
    const std::string_view content = Trim(line);
    if (content.empty() || content.front() == '#') continue;
    const size_t equals = content.find('=');
    const std::string_view name =
        equals == std::string_view::npos ? std::string_view() : Trim(content.substr(0, equals));
    // A missing '=' leaves the name empty, so this refuses both "abc" and "=abc"; past it,
    // `equals` is a real position.
    if (name.empty() || name.find_first_of(" \t\r") != std::string_view::npos) {
      parsed.error = PropertyError{line_number, "not a name=value line"};
      return parsed;
    }
    parsed.properties.push_back(
        {line_number, std::string(name), std::string(Trim(content.substr(equals + 1)))});
  }
  return parsed;
}

// The suffix test comes first: "ssl.key.location" holds "key" but its value is a path, so it is no
// secret.
bool IsSecretProperty(std::string_view name) {
  constexpr std::string_view kLocation = ".location";
  if (name.size() >= kLocation.size() && name.substr(name.size() - kLocation.size()) == kLocation) {
    return false;
  }
  return Contains(name, "password") || Contains(name, "secret") || Contains(name, "key");
}

base::MaybeError CheckProperty(const std::string& name, const std::string& value) {
  ConfPtr conf(rd_kafka_conf_new());
  char errstr[512] = {0};
  if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), errstr, sizeof errstr) ==
      RD_KAFKA_CONF_OK) {
    return std::nullopt;
  }
  std::string reason(errstr);
  if (IsSecretProperty(name)) reason = Hide(std::move(reason), value);
  return base::Error{std::move(reason)};
}

base::MaybeError CheckClient(const std::vector<std::pair<std::string, std::string>>& properties) {
  ConfPtr conf(rd_kafka_conf_new());
  char errstr[512] = {0};
  for (const auto& [name, value] : properties) {
    if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      std::string reason(errstr);
      if (IsSecretProperty(name)) reason = Hide(std::move(reason), value);
      return base::Error{std::move(reason)};
    }
  }
  rd_kafka_conf_set_log_cb(conf.get(), DropLog);
  // librdkafka takes over the configuration only when this succeeds: on failure ConfPtr still
  // frees it, on success it must be released or it would be freed twice.
  HandlePtr handle(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr));
  if (!handle) return base::Error{errstr};
  (void)conf.release();  // owned by the handle
  return std::nullopt;
}

}  // namespace platform::kafka
