#pragma once
// The seam between a partition's batches and the store that keeps their points: one write of
// a body of complete line-protocol lines, and what became of it. The HTTP line-protocol writer
// is the real one (store_http.hpp); tests script others.
//
// Thread safety: a StoreWriter belongs to one partition's thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service {

struct StoreOutcome {
  enum class Kind {
    kStored,    // every point acknowledged (2xx)
    kRetry,     // nothing known stored (no answer, 5xx, 429, 401, 403, ...): send it again
    kRefused,   // some or all points refused for good (400)
    kTooLarge,  // the body is too large (413): send it in smaller parts
  };
  Kind kind = Kind::kStored;
  int status = 0;    // the HTTP status; 0 when no answer came
  std::string text;  // one line, without secrets: "HTTP 503: ..." or the connection's error
  std::optional<int64_t> dropped;  // kRefused: the points refused, where the answer says
};

class StoreWriter {
 public:
  virtual ~StoreWriter() = default;
  // Writes `lines` (complete lines, each ended by a newline) as one request. Never retries.
  virtual StoreOutcome Write(std::string_view lines) = 0;
};

}  // namespace service
