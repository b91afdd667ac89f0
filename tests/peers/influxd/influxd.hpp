#pragma once
// A private influxd for one test: its own config, data folders and loopback ports (each bound
// on port 0 and read back from influxd's log or its sockets), a UDP
// listener that writes into one database (batch size 1 unless set, so every datagram is stored
// at once).
// The constructor returns once HTTP answers /ping and the UDP port is bound; the destructor
// stops the server and removes its folders. HTTP requests go through /usr/bin/curl.
//
// With Options::auth_enabled, HTTP requests need credentials: an admin user is created at start
// (influxd takes the first CREATE USER without any), and Query and Execute send its name and
// password. The data folders can outlive one server (Options::data_dir), so that a test can
// kill influxd and start another on the same data; Restart does the same in place and keeps
// the HTTP port, so that clients find the new server where the old one was.
//
// Thread safety: one Influxd belongs to one test thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace testing_support {

class Influxd {
 public:
  struct Options {
    std::string udp_database = "mirabelt";
    int udp_batch_size = 1;   // points influxd gathers before it writes them
    int udp_read_buffer = 0;  // SO_RCVBUF of the UDP socket in bytes; 0: the system's default
    bool auth_enabled = false;
    std::string admin_user = "admin";
    std::string admin_password = "adm1n-Pa55 word";
    std::vector<std::string> databases;  // created at start
    int max_values_per_tag = 0;          // > 0: the [data] limit; 0: influxd's default, 100000
    // Where meta, data and WAL live; empty: a folder of the server's own, removed with it.
    std::string data_dir;
  };

  // Throws std::runtime_error when influxd does not come up.
  explicit Influxd(Options options);
  Influxd() : Influxd(Options{}) {}
  ~Influxd();
  Influxd(const Influxd&) = delete;
  Influxd& operator=(const Influxd&) = delete;

  int http_port() const { return http_port_; }
  int udp_port() const { return udp_port_; }
  std::string udp_address() const { return "127.0.0.1:" + std::to_string(udp_port_); }

  // Runs an InfluxQL statement over HTTP and returns the JSON body; nullopt when curl fails.
  // Reads go by GET, statements that change things (CREATE, DROP) by POST.
  std::optional<std::string> Query(const std::string& statement, const std::string& db = "");
  std::optional<std::string> Execute(const std::string& statement);

  std::string Log() const;
  // The URL of the write endpoint for `db`, e.g. "http://127.0.0.1:<port>/write?db=<db>".
  std::string WriteUrl(const std::string& db) const;
  const Options& options() const { return options_; }
  pid_t pid() const { return server_ ? server_->pid() : -1; }
  // SIGKILL, as a crash would; the data folders stay.
  void Kill();
  // Starts influxd again on the same data and the same HTTP port (the port it got first).
  // Throws std::runtime_error when it does not come up.
  void Restart();

 private:
  std::optional<std::string> Curl(std::vector<std::string> args);
  void WriteConfig(int http_port);
  // Starts the server and waits for it; false when it does not come up.
  bool Start();
  Options options_;
  TempDir dir_;
  int http_port_ = 0;
  int udp_port_ = 0;
  std::optional<Process> server_;
};

}  // namespace testing_support
