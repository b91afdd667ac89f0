#pragma once
// A private VictoriaMetrics for one test: its own data folder, HTTP on a loopback port bound as
// port 0 and read back from the process's sockets, and a retention of 100 years, so points of
// any recent or past test time are kept. The constructor returns once /health answers; the
// destructor stops the server and removes its folder. HTTP requests go through /usr/bin/curl.
//
// Thread safety: one Victoria belongs to one test thread.

#include <cstdint>
#include <optional>
#include <string>

#include "support.hpp"

namespace testing_support {

class Victoria {
 public:
  // Throws std::runtime_error when VictoriaMetrics does not come up.
  Victoria();
  ~Victoria();
  Victoria(const Victoria&) = delete;
  Victoria& operator=(const Victoria&) = delete;

  int http_port() const { return http_port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }

  // The samples stored for the metric `name` (a line-protocol point of measurement m and
  // field f is the metric m_f), counted from /api/v1/export after a flush of the recent
  // points; nullopt when the server does not answer.
  std::optional<int64_t> CountSamples(const std::string& name);
  // The export's body for `name`: one JSON line per series.
  std::optional<std::string> Export(const std::string& name);

  std::string Log() const;

 private:
  std::optional<std::string> Curl(std::vector<std::string> args);
  TempDir dir_;
  int http_port_ = 0;
  std::optional<Process> server_;
};

}  // namespace testing_support
