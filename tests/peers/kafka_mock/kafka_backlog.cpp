// kafka_backlog: fills a topic of the Kafka mock cluster (or any broker on loopback) with a
// backlog of trace messages, fast, for the end-to-end ingestion tests, the benchmark and the
// demo.
//
//   kafka_backlog <bootstrap> <topic> <partitions> <messages> [options]
//     --spans N        SERVER spans at the head of each message (default 1), then one CLIENT
//     --services K     distinct service names per partition (default 4): "<tag>-p<partition>-<k>"
//     --tag TEXT       first part of the service names (default "svc")
//     --time-us T      the first message's span timestamp in microseconds (default: one hour
//                      before now)
//     --same-time G    consecutive messages of a partition that share one span timestamp
//                      (default 4): the store then sees points that differ in nothing but the
//                      message, as a busy service's spans of one microsecond do
//     --first SEQ      the first message's sequence number (default 0), for a second backlog
//                      on top of a first
//
// The messages are spread evenly (partition p gets messages p, p + P, ...). Every message is
// distinct (its trace id and sequence number), while its points carry only a few series per
// partition, so the store's series and tag-value limits are not what a test measures. Record
// batches are zstd-compressed, so that the mock's retention (about 5 MiB of stored batches per
// partition) holds a backlog of a million messages.
//
// Prints "ok <messages> <points> <highest low watermark>" once every message is acknowledged;
// the last figure is 0 unless the broker's retention dropped messages of this backlog or an
// earlier one. Exit status 1 on a failed delivery, 2 on bad arguments.

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::atomic<long> g_failed{0};
void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  if (m->err) g_failed.fetch_add(1);
}
void Silent(const rd_kafka_t*, int, const char*, const char*) {}

struct Options {
  std::string bootstrap, topic, tag = "svc";
  int partitions = 1, spans = 1, services = 4, same_time = 4;
  long messages = 0, first = 0;
  long long time_us = 0;
};

// One Zipkin v2 span list: `spans` SERVER spans, then a CLIENT span, which ends the conversion.
void Message(const Options& o, int partition, long seq, std::string& out) {
  const long nth = seq / o.partitions;  // the message's place within its partition
  const long long ts = o.time_us + (nth / o.same_time) * 1000;
  char buf[512];
  out = "[";
  for (int i = 0; i < o.spans; ++i) {
    if (i > 0) out += ',';
    std::snprintf(buf, sizeof buf,
                  R"({"traceId":"%016lx","id":"%04x%012lx","kind":"SERVER","name":"get",)"
                  R"("timestamp":%lld,"duration":%ld,)"
                  R"("localEndpoint":{"serviceName":"%s-p%d-%ld","ipv4":"10.1.0.7"},)"
                  R"("tags":{"http.method":"GET","http.path":"/api/orders/%d","seq":"%ld"}})",
                  static_cast<unsigned long>(seq) * 2654435761ul, i,
                  static_cast<unsigned long>(seq), ts + i, 1000 + seq % 977 + i, o.tag.c_str(),
                  partition, (nth / o.same_time) % o.services, i, seq);
    out += buf;
  }
  std::snprintf(buf, sizeof buf,
                R"(,{"traceId":"%016lx","id":"ffff","kind":"CLIENT","name":"select",)"
                R"("timestamp":%lld,"duration":211,"localEndpoint":{"serviceName":"db"}}])",
                static_cast<unsigned long>(seq) * 2654435761ul, ts);
  out += buf;
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "kafka_backlog: %s\nusage: kafka_backlog <bootstrap> <topic> <partitions> "
               "<messages> [--spans N] [--services K] [--tag TEXT] [--time-us T] [--same-time G] "
               "[--first SEQ]\n",
               why);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  if (argc < 5) Usage("missing arguments");
  Options o;
  o.bootstrap = argv[1];
  o.topic = argv[2];
  o.partitions = std::atoi(argv[3]);
  o.messages = std::atol(argv[4]);
  o.time_us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(1))
                  .count();
  for (int i = 5; i < argc; i += 2) {
    if (i + 1 >= argc) Usage("an option without its value");
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--spans") {
      o.spans = std::atoi(value);
    } else if (name == "--services") {
      o.services = std::atoi(value);
    } else if (name == "--tag") {
      o.tag = value;
    } else if (name == "--time-us") {
      o.time_us = std::atoll(value);
    } else if (name == "--same-time") {
      o.same_time = std::atoi(value);
    } else if (name == "--first") {
      o.first = std::atol(value);
    } else {
      Usage("unknown option");
    }
  }
  if (o.partitions < 1 || o.messages < 0 || o.spans < 1 || o.services < 1 || o.same_time < 1) {
    Usage("bad value");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const std::pair<const char*, const char*> props[] = {
      {"bootstrap.servers", o.bootstrap.c_str()},
      {"linger.ms", "20"},
      {"acks", "all"},
      {"enable.idempotence", "false"},
      {"max.in.flight.requests.per.connection", "1"},  // keeps each partition in order
      {"batch.size", "1000000"},
      {"batch.num.messages", "100000"},
      {"queue.buffering.max.messages", "1000000"},
      {"compression.codec", "zstd"},
  };
  for (const auto& [k, v] : props) {
    if (rd_kafka_conf_set(conf, k, v, err, sizeof err) != RD_KAFKA_CONF_OK) {
      std::fprintf(stderr, "kafka_backlog: %s\n", err);
      return 2;
    }
  }
  rd_kafka_conf_set_log_cb(conf, Silent);
  rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk == nullptr) {
    std::fprintf(stderr, "kafka_backlog: %s\n", err);
    return 1;
  }
  std::string value;
  for (long seq = o.first; seq < o.first + o.messages; ++seq) {
    const int partition = static_cast<int>(seq % o.partitions);
    Message(o, partition, seq, value);
    for (;;) {
      rd_kafka_vu_t args[4] = {};
      args[0].vtype = RD_KAFKA_VTYPE_TOPIC;
      args[0].u.cstr = o.topic.c_str();
      args[1].vtype = RD_KAFKA_VTYPE_PARTITION;
      args[1].u.i32 = partition;
      args[2].vtype = RD_KAFKA_VTYPE_MSGFLAGS;
      args[2].u.i = RD_KAFKA_MSG_F_COPY;
      args[3].vtype = RD_KAFKA_VTYPE_VALUE;
      args[3].u.mem.ptr = value.data();
      args[3].u.mem.size = value.size();
      rd_kafka_error_t* error = rd_kafka_produceva(rk, args, std::size(args));
      const rd_kafka_resp_err_t code =
          error ? rd_kafka_error_code(error) : RD_KAFKA_RESP_ERR_NO_ERROR;
      if (error) rd_kafka_error_destroy(error);
      if (code == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        rd_kafka_poll(rk, 10);
        continue;
      }
      if (code) g_failed.fetch_add(1);
      break;
    }
    rd_kafka_poll(rk, 0);
  }
  while (rd_kafka_flush(rk, 1000) == RD_KAFKA_RESP_ERR__TIMED_OUT) {
  }
  int64_t highest_low = 0;
  for (int p = 0; p < o.partitions; ++p) {
    int64_t low = 0, high = 0;
    if (rd_kafka_query_watermark_offsets(rk, o.topic.c_str(), p, &low, &high, 10000) ==
        RD_KAFKA_RESP_ERR_NO_ERROR) {
      if (low > highest_low) highest_low = low;
    }
  }
  rd_kafka_destroy(rk);
  if (g_failed.load() != 0) {
    std::fprintf(stderr, "kafka_backlog: %ld deliveries failed\n", g_failed.load());
    return 1;
  }
  std::printf("ok %ld %ld %lld\n", o.messages, o.messages * o.spans,
              static_cast<long long>(highest_low));
  return 0;
}
