#pragma once
// A scripted DNS server for tests: it binds UDP on 127.0.0.1, port 0, reports the port it got,
// and answers A and AAAA questions from records the test sets and changes while it runs. A name
// with no records is NXDOMAIN; a name with records of the other type only gets an empty answer
// (NODATA). A name may instead be an alias (CNAME) of another name, answered in one reply.
// Every reply carries the TTLs that were set. Anything but a standard query is refused.
//
// Thread safety: Set, Alias, Remove, Silence and Questions may be called from any thread while
// the server thread answers.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mutex.hpp"
#include "platform/base/unique_fd.hpp"

namespace testing_support {

class DnsPeer {
 public:
  struct Record {
    std::string address;  // IPv4 (an A record) or IPv6 (AAAA) literal
    uint32_t ttl = 60;
  };

  // Throws std::runtime_error when it cannot bind.
  DnsPeer();
  ~DnsPeer();
  DnsPeer(const DnsPeer&) = delete;
  DnsPeer& operator=(const DnsPeer&) = delete;

  int port() const { return port_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

  // `name` (without the final dot, any case) answers with `records` from now on.
  void Set(const std::string& name, std::vector<Record> records);
  // `name` answers as a CNAME to `target` (whose records follow in the same reply).
  void Alias(const std::string& name, const std::string& target, uint32_t ttl);
  // `name` is NXDOMAIN from now on.
  void Remove(const std::string& name);
  // From now on every question is received and counted but never answered, as by a server that
  // has gone silent.
  void Silence();
  // The questions received so far (A and AAAA are one each).
  size_t Questions() const;

 private:
  struct Entry {
    std::vector<Record> records;
    std::string alias_of;
    uint32_t alias_ttl = 0;
  };
  void Run();
  std::string Answer(const std::string& query);

  platform::base::UniqueFd fd_;
  platform::base::UniqueFd stop_read_, stop_write_;
  int port_ = 0;
  mutable platform::base::Mutex mu_;
  std::map<std::string, Entry> names_ GUARDED_BY(mu_);
  bool silent_ GUARDED_BY(mu_) = false;
  size_t questions_ GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

}  // namespace testing_support
