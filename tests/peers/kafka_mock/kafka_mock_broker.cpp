// kafka_mock_broker: librdkafka's mock Kafka cluster as a standalone process, for tests and
// benchmarks.
//
//   kafka_mock_broker [--brokers N] [--topic NAME --partitions P]...
//
// Starts N mock brokers on loopback, creates the topics, prints the bootstrap list as one line
// on standard output and then serves commands read from standard input, one per line. Each
// command is answered by one line, "ok ..." or "error <text>". Ends on stdin EOF, on "quit",
// or on SIGTERM/SIGINT.
//
// Commands:
//   topic <topic> <partitions>                 create a topic
//   topic_error <topic> <err>                  metadata answers report the topic with error
//                                              code err (3: unknown topic, as a broker that
//                                              does not auto-create topics would)
//   watermarks <topic> <partition>             "ok <low> <high>"
//   broker_down <id> | broker_up <id>          cut or restore a broker's connections
//   leader <topic> <partition> <broker>        move a partition's leadership
//   coordinator <group> <broker>               pin a group's coordinator
//   push_errors <ApiKey> <err>...              next requests of ApiKey fail with these codes
//   produce <topic> <partition> <file>         one message per line of file (no line end)
//   produce_null <topic> <partition>           one message whose value is absent
//   fill <topic> <partition> <count> <min> <max> <tag>
//                                              count trace messages of min..max SERVER spans
//   commit <group> <topic> <partition> <offset>
//                                              commit an offset for a group (no member)
//   committed <group> <topic> <partition>      "ok <offset>": the group's committed offset
//   quit
// Replies to produce: "ok <messages>", to fill: "ok <messages> <spans> <datagrams the
// service will send for them>", once all are acknowledged.

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct HandleDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
struct MockDeleter {
  void operator()(rd_kafka_mock_cluster_t* mc) const { rd_kafka_mock_cluster_destroy(mc); }
};
struct ListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* l) const {
    rd_kafka_topic_partition_list_destroy(l);
  }
};
using HandlePtr = std::unique_ptr<rd_kafka_t, HandleDeleter>;
using MockPtr = std::unique_ptr<rd_kafka_mock_cluster_t, MockDeleter>;
using ListPtr = std::unique_ptr<rd_kafka_topic_partition_list_t, ListDeleter>;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

void Reply(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

void Silent(const rd_kafka_t*, int, const char*, const char*) {}

HandlePtr NewHandle(rd_kafka_type_t type,
                    const std::vector<std::pair<std::string, std::string>>& props) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  for (const auto& [k, v] : props) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      std::fprintf(stderr, "kafka_mock_broker: %s\n", err);
      std::exit(2);
    }
  }
  rd_kafka_conf_set_log_cb(conf, Silent);
  rd_kafka_t* rk = rd_kafka_new(type, conf, err, sizeof err);
  if (rk == nullptr) {
    std::fprintf(stderr, "kafka_mock_broker: %s\n", err);
    std::exit(2);
  }
  return HandlePtr(rk);
}

std::atomic<long> g_delivery_errors{0};
void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  if (m->err) g_delivery_errors.fetch_add(1);
}

// A producer connected to the mock cluster, made on first use.
class Producer {
 public:
  explicit Producer(std::string bootstrap) : bootstrap_(std::move(bootstrap)) {}

  // Produces every value (nullopt-like absence is marked by a null pointer) and waits for
  // the acknowledgements. Gives the number of failed deliveries.
  long Produce(const std::string& topic, int partition,
               const std::vector<const std::string*>& values) {
    rd_kafka_t* rk = Get();
    g_delivery_errors = 0;
    for (const std::string* v : values) {
      for (;;) {
        // The array form of producev: its macros are GNU statement expressions.
        rd_kafka_vu_t args[4] = {};
        args[0].vtype = RD_KAFKA_VTYPE_TOPIC;
        args[0].u.cstr = topic.c_str();
        args[1].vtype = RD_KAFKA_VTYPE_PARTITION;
        args[1].u.i32 = partition;
        args[2].vtype = RD_KAFKA_VTYPE_MSGFLAGS;
        args[2].u.i = RD_KAFKA_MSG_F_COPY;
        args[3].vtype = RD_KAFKA_VTYPE_VALUE;
        args[3].u.mem.ptr = v ? const_cast<char*>(v->data()) : nullptr;
        args[3].u.mem.size = v ? v->size() : 0;
        rd_kafka_error_t* error = rd_kafka_produceva(rk, args, std::size(args));
        const rd_kafka_resp_err_t err =
            error ? rd_kafka_error_code(error) : RD_KAFKA_RESP_ERR_NO_ERROR;
        if (error) rd_kafka_error_destroy(error);
        if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
          rd_kafka_poll(rk, 10);
          continue;
        }
        if (err) g_delivery_errors.fetch_add(1);
        break;
      }
      rd_kafka_poll(rk, 0);
    }
    while (rd_kafka_flush(rk, 1000) == RD_KAFKA_RESP_ERR__TIMED_OUT) {
    }
    return g_delivery_errors.load();
  }

 private:
  rd_kafka_t* Get() {
    if (!rk_) {
      rd_kafka_conf_t* conf = rd_kafka_conf_new();
      char err[512];
      const std::pair<const char*, const char*> props[] = {
          {"bootstrap.servers", bootstrap_.c_str()},
          {"linger.ms", "5"},
          {"acks", "all"},
          {"enable.idempotence", "false"},
          {"max.in.flight.requests.per.connection", "1"},  // keeps each partition in order
          {"batch.size", "262144"},
          {"compression.codec", "none"},
      };
      for (const auto& [k, v] : props) rd_kafka_conf_set(conf, k, v, err, sizeof err);
      rd_kafka_conf_set_log_cb(conf, Silent);
      rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
      rk_.reset(rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err));
    }
    return rk_.get();
  }

  std::string bootstrap_;
  HandlePtr rk_;
};

// A Zipkin v2 span list as a tracer of an HTTP service would send it: `servers` SERVER spans
// and one CLIENT span at the end. The sequence number rides in the first span's name.
std::string TraceMessage(const std::string& tag, long seq, int servers) {
  std::ostringstream out;
  out << '[';
  for (int i = 0; i < servers; ++i) {
    if (i > 0) out << ',';
    out << R"({"traceId":"5af7183fb1d4cf5f)" << std::hex << seq << std::dec << R"(","id":")"
        << (352 + i) << R"(bf5f4c6f6b1",)"
        << R"("kind":"SERVER","name":"get","timestamp":1556604172355737,"duration":)"
        << (1000 + seq % 977 + i) << R"(,"localEndpoint":{"serviceName":")" << tag << "-" << seq
        << R"(","ipv4":"192.168.99.1"},"remoteEndpoint":{"ipv4":"172.19.0.2","port":58648},)"
        << R"("tags":{"http.method":"GET","http.path":"/api/orders/)" << i
        << R"(","mvc.controller.class":"OrderController","mvc.controller.method":"list"}})";
  }
  out << R"(,{"traceId":"5af7183fb1d4cf5f","id":"d1d4cf5f","parentId":"352bf5f4c6f6b1",)"
      << R"("kind":"CLIENT","name":"select","timestamp":1556604172355800,"duration":211,)"
      << R"("localEndpoint":{"serviceName":"order-db"}}])";
  return out.str();
}

std::string Command(rd_kafka_mock_cluster_t* mc, Producer& producer, const std::string& bootstrap,
                    const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  auto result = [](rd_kafka_resp_err_t err) {
    return err ? std::string("error ") + rd_kafka_err2str(err) : std::string("ok");
  };
  if (cmd == "topic") {
    std::string topic;
    int partitions = 0;
    in >> topic >> partitions;
    return result(rd_kafka_mock_topic_create(mc, topic.c_str(), partitions, 1));
  }
  if (cmd == "topic_error") {
    std::string topic;
    int code = 0;
    in >> topic >> code;
    rd_kafka_mock_topic_set_error(mc, topic.c_str(), static_cast<rd_kafka_resp_err_t>(code));
    return "ok";
  }
  if (cmd == "watermarks") {
    std::string topic;
    int partition = 0;
    in >> topic >> partition;
    HandlePtr consumer = NewHandle(RD_KAFKA_CONSUMER, {{"bootstrap.servers", bootstrap}});
    int64_t low = 0, high = 0;
    rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(consumer.get(), topic.c_str(),
                                                               partition, &low, &high, 10000);
    if (err) return result(err);
    return "ok " + std::to_string(low) + " " + std::to_string(high);
  }
  if (cmd == "broker_down" || cmd == "broker_up") {
    int id = 0;
    in >> id;
    return result(cmd == "broker_down" ? rd_kafka_mock_broker_set_down(mc, id)
                                       : rd_kafka_mock_broker_set_up(mc, id));
  }
  if (cmd == "leader") {
    std::string topic;
    int partition = 0, broker = 0;
    in >> topic >> partition >> broker;
    return result(rd_kafka_mock_partition_set_leader(mc, topic.c_str(), partition, broker));
  }
  if (cmd == "coordinator") {
    std::string group;
    int broker = 0;
    in >> group >> broker;
    return result(rd_kafka_mock_coordinator_set(mc, "group", group.c_str(), broker));
  }
  if (cmd == "push_errors") {
    int api_key = 0;
    in >> api_key;
    std::vector<rd_kafka_resp_err_t> errors;
    int code = 0;
    while (in >> code) errors.push_back(static_cast<rd_kafka_resp_err_t>(code));
    rd_kafka_mock_push_request_errors_array(mc, static_cast<int16_t>(api_key), errors.size(),
                                            errors.data());
    return "ok";
  }
  if (cmd == "produce" || cmd == "produce_null") {
    std::string topic, file;
    int partition = 0;
    in >> topic >> partition;
    std::vector<std::string> values;
    std::vector<const std::string*> refs;
    if (cmd == "produce") {
      in >> file;
      std::ifstream f(file, std::ios::binary);
      if (!f) return "error cannot read " + file;
      std::string value;
      while (std::getline(f, value)) values.push_back(value);
      for (const auto& v : values) refs.push_back(&v);
    } else {
      refs.push_back(nullptr);
    }
    long failed = producer.Produce(topic, partition, refs);
    if (failed) return "error " + std::to_string(failed) + " deliveries failed";
    return "ok " + std::to_string(refs.size());
  }
  if (cmd == "fill") {
    std::string topic, tag;
    int partition = 0, min_spans = 1, max_spans = 1;
    long count = 0;
    in >> topic >> partition >> count >> min_spans >> max_spans >> tag;
    std::vector<std::string> values;
    values.reserve(count);
    unsigned state = 2463534242u + partition;
    long long spans_total = 0, datagrams = 0;
    for (long seq = 0; seq < count; ++seq) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      int spans = min_spans + static_cast<int>(state % (max_spans - min_spans + 1));
      values.push_back(TraceMessage(tag, seq, spans));
      spans_total += spans;
      // One write, and so one datagram, per SERVER span.
      datagrams += spans;
    }
    std::vector<const std::string*> refs;
    for (const auto& v : values) refs.push_back(&v);
    long failed = producer.Produce(topic, partition, refs);
    if (failed) return "error " + std::to_string(failed) + " deliveries failed";
    return "ok " + std::to_string(refs.size()) + " " + std::to_string(spans_total) + " " +
           std::to_string(datagrams);
  }
  if (cmd == "commit") {
    std::string group, topic;
    int partition = 0;
    long long offset = 0;
    in >> group >> topic >> partition >> offset;
    HandlePtr consumer = NewHandle(
        RD_KAFKA_CONSUMER,
        {{"bootstrap.servers", bootstrap}, {"group.id", group}, {"enable.auto.commit", "false"}});
    ListPtr list(rd_kafka_topic_partition_list_new(1));
    rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), partition)->offset = offset;
    rd_kafka_resp_err_t err = rd_kafka_commit(consumer.get(), list.get(), 0);
    if (!err && list->elems[0].err) err = list->elems[0].err;
    rd_kafka_consumer_close(consumer.get());
    return result(err);
  }
  if (cmd == "committed") {
    std::string group, topic;
    int partition = 0;
    in >> group >> topic >> partition;
    HandlePtr consumer = NewHandle(
        RD_KAFKA_CONSUMER,
        {{"bootstrap.servers", bootstrap}, {"group.id", group}, {"enable.auto.commit", "false"}});
    ListPtr list(rd_kafka_topic_partition_list_new(1));
    rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), partition);
    rd_kafka_resp_err_t err = rd_kafka_committed(consumer.get(), list.get(), 10000);
    if (!err && list->elems[0].err) err = list->elems[0].err;
    long long offset = list->elems[0].offset;
    rd_kafka_consumer_close(consumer.get());
    if (err) return result(err);
    return "ok " + std::to_string(offset);
  }
  return "error unknown command " + cmd;
}

}  // namespace

int main(int argc, char** argv) {
  int brokers = 3;
  std::vector<std::pair<std::string, int>> topics;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--brokers" && i + 1 < argc) {
      brokers = std::atoi(argv[++i]);
    } else if (arg == "--topic" && i + 1 < argc) {
      topics.emplace_back(argv[++i], 1);
    } else if (arg == "--partitions" && i + 1 < argc && !topics.empty()) {
      topics.back().second = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--brokers N] [--topic NAME --partitions P]...\n", argv[0]);
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The mock cluster lives on a handle of its own, which never connects anywhere.
  HandlePtr owner = NewHandle(RD_KAFKA_PRODUCER, {});
  MockPtr mc(rd_kafka_mock_cluster_new(owner.get(), brokers));
  if (!mc) {
    std::fprintf(stderr, "kafka_mock_broker: cannot start the mock cluster\n");
    return 1;
  }
  for (const auto& [name, partitions] : topics) {
    if (rd_kafka_mock_topic_create(mc.get(), name.c_str(), partitions, 1)) {
      std::fprintf(stderr, "kafka_mock_broker: cannot create topic %s\n", name.c_str());
      return 1;
    }
  }
  const std::string bootstrap = rd_kafka_mock_cluster_bootstraps(mc.get());
  Reply(bootstrap);
  Producer producer(bootstrap);

  std::string pending;
  char buf[4096];
  while (!g_stop) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    int n = ::poll(&pfd, 1, 200);
    if (n <= 0) continue;
    ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got <= 0) break;  // EOF: the test is done with us
    pending.append(buf, static_cast<size_t>(got));
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (line.empty()) continue;
      if (line == "quit") {
        g_stop = 1;
        break;
      }
      Reply(Command(mc.get(), producer, bootstrap, line));
    }
  }
  return 0;
}
