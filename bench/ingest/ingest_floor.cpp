// ingest_floor: what no ingestion can avoid per message, for the ingestion benchmark
// (bench/ingest/run).
//
//   ingest_floor consume <bootstrap> <topic> <group> <expected>
//       A bare librdkafka group consumer (library defaults, earliest offset, no commits) that
//       polls until <expected> messages have arrived and only counts them.
//   ingest_floor wire <ipv4:port> <messages> <datagrams> <bytes> [<threads>]
//       The wire work fixed per message and per point: for each of <messages> messages, resolve
//       the numeric address, open a UDP socket, connect it, send its share of <datagrams>
//       datagrams of <bytes> bytes each (one per point), close it. With <threads> (default 1),
//       that many threads share the messages, as the service's partition threads do: the
//       kernel work then includes their contention on the process's descriptor table and on
//       the one receiving socket.
// Both end by printing "count <n> cpu_ns <user+system CPU of the whole process>".

#include <librdkafka/rdkafka.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault/fault.hpp"

namespace {

long long CpuNs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ns = [](const timeval& tv) { return tv.tv_sec * 1000000000LL + tv.tv_usec * 1000LL; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

void Report(long long count, long long cpu_ns) {
  std::printf("count %lld cpu_ns %lld\n", count, cpu_ns);
  std::fflush(stdout);
}

struct HandleDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
struct MessageDeleter {
  void operator()(rd_kafka_message_t* m) const { rd_kafka_message_destroy(m); }
};
struct ListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* l) const {
    rd_kafka_topic_partition_list_destroy(l);
  }
};

int Consume(const char* bootstrap, const char* topic, const char* group, long long expected) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  const char* const settings[][2] = {{"bootstrap.servers", bootstrap},
                                     {"group.id", group},
                                     {"auto.offset.reset", "earliest"},
                                     {"enable.auto.commit", "false"}};
  for (const auto& [name, value] : settings) {
    if (rd_kafka_conf_set(conf, name, value, errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      std::fprintf(stderr, "ingest_floor: %s\n", errstr);
      return 1;
    }
  }
  std::unique_ptr<rd_kafka_t, HandleDeleter> rk(
      rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr));
  if (!rk) {
    std::fprintf(stderr, "ingest_floor: %s\n", errstr);
    return 1;
  }
  rd_kafka_poll_set_consumer(rk.get());
  std::unique_ptr<rd_kafka_topic_partition_list_t, ListDeleter> topics(
      rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(topics.get(), topic, RD_KAFKA_PARTITION_UA);
  if (rd_kafka_subscribe(rk.get(), topics.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) return 1;

  constexpr int kPollMs = 1000;
  constexpr int kIdlePollsAfterFirst = 30;
  long long count = 0;
  int idle = 0;
  while (count < expected && (count == 0 || idle < kIdlePollsAfterFirst)) {
    std::unique_ptr<rd_kafka_message_t, MessageDeleter> m(
        rd_kafka_consumer_poll(rk.get(), kPollMs));
    if (!m) {
      ++idle;
      continue;
    }
    idle = 0;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) ++count;
  }
  Report(count, CpuNs());
  rd_kafka_consumer_close(rk.get());
  return count == expected ? 0 : 1;
}

// Messages [first, last) of `messages`; false on the first failed call.
bool WireShare(const std::string& host, const std::string& port, long long first, long long last,
               long long messages, long long datagrams, const std::vector<char>& datagram) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  for (long long i = first; i < last; ++i) {
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
    const int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0 || ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) return false;
    // The datagrams spread over the messages as evenly as whole numbers allow.
    const long long sends = (i + 1) * datagrams / messages - i * datagrams / messages;
    for (long long k = 0; k < sends; ++k) {
      if (::send(fd, datagram.data(), datagram.size(), 0) < 0) return false;
    }
    ::close(fd);
    ::freeaddrinfo(found);
  }
  return true;
}

int Wire(const std::string& address, long long messages, long long datagrams, size_t bytes,
         int threads) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || threads < 1) return 2;
  const std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  const std::vector<char> datagram(bytes, 'x');
  const long long start = CpuNs();
  std::vector<std::thread> workers;
  std::vector<char> ok(static_cast<size_t>(threads), 0);
  for (int t = 0; t < threads; ++t) {
    workers.push_back(platform::fault::StartThread("wire " + std::to_string(t), [&, t] {
      ok[static_cast<size_t>(t)] =
          WireShare(host, port, messages * t / threads, messages * (t + 1) / threads, messages,
                    datagrams, datagram);
    }));
  }
  for (std::thread& worker : workers) worker.join();
  for (char share_ok : ok) {
    if (!share_ok) return 1;
  }
  Report(messages, CpuNs() - start);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "consume") == 0) {
    return Consume(argv[2], argv[3], argv[4], std::atoll(argv[5]));
  }
  if ((argc == 6 || argc == 7) && std::strcmp(argv[1], "wire") == 0) {
    return Wire(argv[2], std::atoll(argv[3]), std::atoll(argv[4]),
                static_cast<size_t>(std::atoll(argv[5])), argc == 7 ? std::atoi(argv[6]) : 1);
  }
  std::fprintf(stderr,
               "usage: %s consume <bootstrap> <topic> <group> <expected>\n"
               "       %s wire <ipv4:port> <messages> <datagrams> <bytes> [<threads>]\n",
               argv[0], argv[0]);
  return 2;
}
