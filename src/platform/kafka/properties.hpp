#pragma once
// Kafka client properties given as text, in the form Kafka's own tools and kcat (-F) read:
// `name=value` lines, `#` comments and blank lines; and librdkafka's own check of each one.
//
// Secrets: a property whose name holds "password", "secret" or "key" (but does not end in
// ".location") carries a secret. Nothing here puts such a value into an error text: a refused
// line of the file is named by its line number and property name, never by its text, and
// librdkafka's reason has the value replaced.
//
// Thread safety: plain functions on their arguments; CheckProperty builds a scratch librdkafka
// configuration per call.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"

namespace platform::kafka {

struct PropertyLine {
  int line = 0;  // 1-based line number in the text
  std::string name;
  std::string value;
};

// A refused line: where it is and why, without the line's text.
struct PropertyError {
  int line = 0;
  std::string reason;
};

struct ParsedProperties {
  std::vector<PropertyLine> properties;  // in the order of the text
  std::optional<PropertyError> error;    // the first refused line; properties then incomplete
};

// Splits `text` into its properties. The name and the value are trimmed of blanks and tabs
// around them; the value may be empty and may hold '=' (only the first '=' separates). A line
// ending in CR LF counts as ending in LF. Refuses the first line that is neither blank, a
// comment (first non-blank character '#'), nor `name=value` with a name without blanks, and a
// text holding a NUL byte.
ParsedProperties ParseProperties(std::string_view text);

// True when `name`'s value is a secret (see above).
bool IsSecretProperty(std::string_view name);

// librdkafka's verdict on setting `name` to `value` on a consumer's configuration: nullopt when
// it takes it, else its reason (the value replaced by "(hidden)" for a secret property).
base::MaybeError CheckProperty(const std::string& name, const std::string& value);

// librdkafka's verdict on a consumer made with `properties` (name, value), set in order: what
// only the whole configuration shows, such as a TLS file that cannot be read or a SASL mechanism
// the library lacks. Makes a scratch consumer handle with no broker, so nothing is contacted,
// and destroys it. Gives librdkafka's reason.
base::MaybeError CheckClient(const std::vector<std::pair<std::string, std::string>>& properties);

}  // namespace platform::kafka
