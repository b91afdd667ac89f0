#pragma once
// Test fixture for the Kafka mock cluster launcher (<build>/bin/kafka_mock_broker): starts it
// with its own brokers on loopback ports, sends it commands over its standard input and reads
// one reply line per command. The cluster stops when the fixture is destroyed.
//
// Not thread safe: one test thread drives a fixture.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kafka_test {

class MockCluster {
 public:
  struct Options {
    int brokers = 3;
    std::vector<std::pair<std::string, int>> topics;  // name, partitions
  };

  explicit MockCluster(const Options& options);
  ~MockCluster();
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  // host:port,host:port,... of the mock brokers.
  const std::string& bootstrap() const { return bootstrap_; }

  // Sends one command line and gives the launcher's reply ("ok ..." or "error ...").
  std::string Command(const std::string& line,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Produces one message per value, in order, and waits for the acknowledgements. Throws on a
  // failed delivery.
  void Produce(const std::string& topic, int partition, const std::vector<std::string>& values);
  // Produces one message whose value is absent.
  void ProduceNull(const std::string& topic, int partition);
  // The partition's high watermark: the offset the next message will get.
  int64_t EndOffset(const std::string& topic, int partition);
  // The partition's low watermark: the earliest offset the broker still holds.
  int64_t StartOffset(const std::string& topic, int partition);
  // The offset committed for `group` on the partition; -1001 (invalid) when none.
  int64_t Committed(const std::string& group, const std::string& topic, int partition);
  // Commits `offset` for `group`, as a consumer outside the group would. REQUIRES: the group
  // has no members.
  void Commit(const std::string& group, const std::string& topic, int partition, int64_t offset);
  // Produces messages large enough that the broker drops the oldest ones (the mock keeps about
  // 5 MiB per partition), until its earliest offset is past `offset`.
  void TrimBelow(const std::string& topic, int partition, int64_t offset);

 private:
  std::string ReadLine(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
  std::string bootstrap_;
  std::string scratch_dir_;
  int produced_files_ = 0;
};

}  // namespace kafka_test
