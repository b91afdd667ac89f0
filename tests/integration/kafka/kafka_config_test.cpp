// MIRABELT_KAFKA_CONFIG at the configuration level: the file's form, the lines refused at start
// (with the file, the line and the reason, and never a secret), and that its properties reach
// the client, after the service's own entries.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mock_cluster.hpp"
#include "platform/base/split_list.hpp"
#include "platform/fault/fault.hpp"
#include "platform/kafka/control.hpp"
#include "platform/kafka/properties.hpp"
#include "platform/metrics/metrics.hpp"
#include "service/conf/settings.hpp"
#include "service/consumer_options.hpp"
#include "service/consumer_status.hpp"
#include "service/kafka_consumer.hpp"
#include "support.hpp"

namespace {

namespace kafka = platform::kafka;
using namespace std::chrono_literals;
using testing_support::Eventually;
using testing_support::TempDir;

// Planted in files and client properties, then searched for in error texts, readiness reasons and
// process output. It must stay a string that no ordinary message contains, or those searches would
// report a leak that did not happen.
constexpr char kSecret[] = "hunter2-9f81";

// Binary mode keeps the bytes as given, so line ends are not translated on any platform. The
// temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the path is handed out. The file lasts as long as `dir`.
std::string WriteFile(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = (dir.path() / name).string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Every variable but MIRABELT_KAFKA_CONFIG reads as unset, so the environment of the test process
// cannot change the outcome. An error from the load therefore comes from the file or from the
// defaults, not from a stray setting.
platform::base::Result<conf::Settings> LoadWithConfig(const std::string& path) {
  return conf::Load([&path](std::string_view name) -> std::optional<std::string> {
    if (name == "MIRABELT_KAFKA_CONFIG") return path;
    return std::nullopt;
  });
}

using Properties = std::vector<std::pair<std::string, std::string>>;

TEST(KafkaProperties, ParseTheFormKafkasToolsRead) {
  struct Case {
    const char* text;
    Properties want;
    // Counted from 1 and including comments and blank lines: "a=1\n\n=value\n" fails at 3, not at
    // 2.
    int error_line;  // 0: none
  };
  // The first '=' splits a line, so "sasl.jaas=x=y=z" gives the value "x=y=z". Blanks around name
  // and value are dropped, blanks inside a value stay, and a blank inside a name is an error. An
  // empty value is accepted, an empty name is not.
  const Case cases[] = {
      {"", {}, 0},
      {"# only a comment\n\n   \n", {}, 0},
      {"a=1\nb = two words \n", {{"a", "1"}, {"b", "two words"}}, 0},
      {"a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}, 0},
      {"sasl.jaas=x=y=z\nempty=\nlast=no line end",
       {{"sasl.jaas", "x=y=z"}, {"empty", ""}, {"last", "no line end"}},
       0},
      {"  # indented comment\n\ta=1", {{"a", "1"}}, 0},
      {"a=1\nno equals sign\n", {}, 2},
      {"a=1\n\n=value\n", {}, 3},
      {"two words=1\n", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const kafka::ParsedProperties parsed = kafka::ParseProperties(c.text);
    if (c.error_line != 0) {
      ASSERT_TRUE(parsed.error.has_value());
      EXPECT_EQ(parsed.error->line, c.error_line);
      continue;
    }
    // The streamed part is evaluated only when the assertion fails, that is when `error` is set,
    // so the dereference is valid there.
    ASSERT_FALSE(parsed.error.has_value()) << parsed.error->reason;
    Properties got;
    for (const auto& p : parsed.properties) got.emplace_back(p.name, p.value);
    EXPECT_EQ(got, c.want);
  }
  // The explicit length 9 carries the text past its NUL: 4 bytes for "a=1\n", then "b=", NUL, "x"
  // and "\n". Without it the view would end after "b=", which is a valid line with an empty value,
  // and no error would come.
  const kafka::ParsedProperties nul = kafka::ParseProperties(std::string_view("a=1\nb=\0x\n", 9));
  ASSERT_TRUE(nul.error.has_value());
  EXPECT_EQ(nul.error->line, 2);
}

// The word "key" alone does not decide it: ssl.key.pem counts as a secret while ssl.key.location,
// which holds a path, does not. "keytab" also counts as a secret.
TEST(KafkaProperties, SecretsAreNamedByPasswordSecretOrKeyButNotALocation) {
  for (const char* name :
       {"sasl.password", "ssl.key.password", "ssl.keystore.password",
        "sasl.oauthbearer.client.secret", "ssl.key.pem", "sasl.kerberos.keytab"}) {
    EXPECT_TRUE(kafka::IsSecretProperty(name)) << name;
  }
  for (const char* name : {"ssl.key.location", "ssl.keystore.location", "sasl.username",
                           "ssl.ca.location", "security.protocol"}) {
    EXPECT_FALSE(kafka::IsSecretProperty(name)) << name;
  }
}

TEST(KafkaConfigFile, RefusesABadLineWithTheFileTheLineAndTheReason) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    // 0 when the refusal concerns the configuration as a whole, so that the error names the file
    // without a line.
    int line;
    std::string reason;  // a part of the reason
  };
  // A std::string, because the "malformed" text is built with + between literals, which two
  // character arrays do not allow.
  const std::string secret = kSecret;
  // In "malformed" the secret stands on a line without '=', so the parser cannot tell name from
  // value there, and the reason must describe the line without quoting it.
  const Case cases[] = {
      {"unknown", "client.id=x\nsasl.mechanizm=PLAIN\n", 2,
       "sasl.mechanizm: No such configuration"},
      {"bad_value", "# tls\nsecurity.protocol=tls\n", 2, "security.protocol: Invalid value"},
      {"bad_number", "fetch.wait.max.ms=soon\n", 1, "fetch.wait.max.ms: Invalid value"},
      {"malformed", "sasl.username=me\nsasl.password " + secret + "\n", 2, "not a name=value line"},
      {"group", "group.id=other\n", 1, "group.id: set by the service: use MIRABELT_KAFKA_GROUP"},
      {"brokers", "bootstrap.servers=a:9092\n", 1, "use MIRABELT_BROKERS"},
      {"broker_list", "metadata.broker.list=a:9092\n", 1, "use MIRABELT_BROKERS"},
      {"buffer", "queued.max.messages.kbytes=10\n", 1, "use MIRABELT_KAFKA_BUFFER_KB"},
      {"auto_commit", "enable.auto.commit=false\n", 1, "enable.auto.commit: set by the service"},
      {"auto_commit_alias", "auto.commit.enable=false\n", 1, "set by the service"},
      {"offset_store", "enable.auto.offset.store=true\n", 1, "set by the service"},
      {"offset_reset", "auto.offset.reset=latest\n", 1, "auto.offset.reset: set by the service"},
      {"callback", "rebalance_cb=x\n", 1, "callbacks are the service's own"},
      {"callback_word", "consume.callback.max.messages=5\n", 1, "callbacks are the service's own"},
      {"cooperative", "partition.assignment.strategy=cooperative-sticky\n", 1, "eager assignor"},
      // Only the whole configuration shows it: librdkafka reads the file when the client is made.
      {"missing_ca", "security.protocol=ssl\nssl.ca.location=/nonexistent/ca.pem\n", 0,
       "ssl.ca.location"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFile(dir, c.name, c.text);
    platform::base::Result<conf::Settings> loaded = LoadWithConfig(path);
    ASSERT_FALSE(loaded.ok());
    const std::string& text = loaded.error().text;
    // For "bad_value" this gives "MIRABELT_KAFKA_CONFIG: <path>:2: ", since the comment on the
    // first line counts too.
    const std::string where =
        c.line == 0 ? "MIRABELT_KAFKA_CONFIG: " + path + ": "
                    : "MIRABELT_KAFKA_CONFIG: " + path + ":" + std::to_string(c.line) + ": ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The file and line must open the message, while the reason may stand anywhere after them.
    EXPECT_EQ(text.rfind(where, 0), 0u) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  // A path that was not created must be refused as well. The colon and blank directly after the
  // file name show that no line number is given.
  platform::base::Result<conf::Settings> missing = LoadWithConfig((dir.path() / "none").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text.find("none: "), std::string::npos) << missing.error().text;
}

TEST(KafkaConfigFile, TakesSecretsAndTuningAndAppliesThemAfterTheServicesOwnEntries) {
  TempDir dir;
  const std::string path = WriteFile(dir, "client.properties",
                                     "# SASL over TLS\n"
                                     "security.protocol=sasl_ssl\n"
                                     "sasl.mechanisms=SCRAM-SHA-512\n"
                                     "sasl.username=mirabelt\n"
                                     "sasl.password=" +
                                         std::string(kSecret) +
                                         "\n"
                                         "fetch.error.backoff.ms=5000\n");
  platform::base::Result<conf::Settings> loaded = LoadWithConfig(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  const Properties want{{"security.protocol", "sasl_ssl"},
                        {"sasl.mechanisms", "SCRAM-SHA-512"},
                        {"sasl.username", "mirabelt"},
                        {"sasl.password", kSecret},
                        {"fetch.error.backoff.ms", "5000"}};
  EXPECT_EQ(loaded->kafka_properties, want);
  // The file's entries come last, so the file's back-off is the one librdkafka keeps.
  const kafka::ClientOptions options = service::ConsumerClientOptions(*loaded);
  // The sizes are unsigned: with fewer entries than `want`, the start index below would wrap round
  // to a huge number, so the test has to end here instead.
  ASSERT_GE(options.properties.size(), want.size());
  Properties tail;
  for (size_t i = options.properties.size() - want.size(); i < options.properties.size(); ++i) {
    tail.emplace_back(options.properties[i].name, options.properties[i].value);
  }
  EXPECT_EQ(tail, want);
}

// RunConsumer in a thread of its own; stops it on destruction.
class Loop {
 public:
  // `control` is borrowed and must outlive this object. The thread starts in the constructor's
  // body, when `control_` is already bound. The factory gives no handler, as the clients run here
  // are refused by the broker before they could be assigned a partition.
  Loop(service::ConsumerConfig config, kafka::Control& control) : control_(control) {
    thread_ = platform::fault::StartThread("test consumer", [config = std::move(config), this] {
      service::RunConsumer(config, control_, [] { return nullptr; });
    });
  }
  // Stop has to come first: the loop keeps retrying an unreachable cluster, so a join without it
  // would not return.
  ~Loop() {
    control_.Stop();
    thread_.join();
  }

 private:
  kafka::Control& control_;
  std::thread thread_;
};

// The properties reach librdkafka: a client told to speak TLS, or to log in with SASL, to the
// plaintext mock broker (which has no SASL) is refused, and readiness says so rather than "no
// broker reachable", without the password.
TEST(KafkaConfigFile, ARefusedTlsOrSaslClientIsNotReadyWithTheReason) {
  struct Case {
    const char* name;
    Properties properties;
    std::string reason;
  };
  const Case cases[] = {
      {"tls", {{"security.protocol", "ssl"}}, "kafka: TLS handshake failed: "},
      {"sasl",
       {{"security.protocol", "sasl_plaintext"},
        {"sasl.mechanisms", "PLAIN"},
        {"sasl.username", "mirabelt"},
        {"sasl.password", kSecret}},
       "kafka: SASL authentication failed: "},
  };
  kafka_test::MockCluster cluster({.brokers = 1, .topics = {{"traces", 1}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf::Settings settings;
    settings.brokers = platform::base::SplitList(cluster.bootstrap());
    settings.kafka_topic = "traces";
    settings.kafka_properties = c.properties;
    // Caps the pause between reconnects at 200 ms, so that repeated refusals fit within the time
    // limits below.
    settings.kafka_properties.emplace_back("reconnect.backoff.max.ms", "200");
    service::ConsumerConfig config = service::ConsumerConfigFor(settings);
    config.client.metadata_timeout = 300ms;
    config.retry = {100ms, 400ms};
    // New for each case, so that failure counts and state do not carry over from the one before.
    // Declared outside the block below, it outlives the loop that borrows it.
    kafka::Control control;
    std::string reason;
    ::testing::internal::CaptureStdout();
    {
      // The block ends the loop, and so joins its thread, before the captured output is collected;
      // otherwise a late line could be missed.
      Loop loop(config, control);
      EXPECT_TRUE(Eventually(
          [&] {
            // "ready" stands in for an empty result: it matches neither expected prefix, so
            // polling goes on, and it shows in the failure message.
            reason = service::ConsumerNotReady(control).value_or("ready");
            return reason.rfind(c.reason, 0) == 0;
          },
          20s));
      EXPECT_GE(control.Stats().connect_failures, 1u);
      // Once the first round of metadata requests has failed too, the reason stays.
      EXPECT_TRUE(Eventually(
          [&] { return control.Stats().state == kafka::ConsumerState::kUnreachable; }, 20s));
      // Read again while the loop still runs, because once stopped the readiness reason is a
      // different one.
      reason = service::ConsumerNotReady(control).value_or("ready");
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    EXPECT_EQ(reason.find(kSecret), std::string::npos) << reason;
    // The client's own errors are not printed: only the line for an unreachable cluster.
    EXPECT_EQ(out, "kafka 消费者获取失败");
  }
}

// The binary refuses a bad file before anything starts: exit status 1 and one line, and a
// secret of the file appears nowhere in its output.
TEST(KafkaConfigFile, TheServiceEndsItsStartOnABadFileWithoutShowingASecret) {
  TempDir dir;
  const std::string path = WriteFile(dir, "bad.properties",
                                     "sasl.password=" + std::string(kSecret) +
                                         "\n"
                                         "ssl.key.password=" +
                                         std::string(kSecret) + "\nsecurity.protocol=nope\n");
  testing_support::Process process({
      .argv = {testing_support::MirabeltBinary().string(), "-port", "0"},
      .env_set = {{"MIRABELT_KAFKA_CONFIG", path}, {"MIRABELT_BROKERS", "127.0.0.1:1"}},
  });
  ASSERT_EQ(process.Wait(20s), 1);
  // Both streams are joined because the secret must appear in neither, whichever one the error
  // line goes to.
  const std::string output = process.Stdout() + process.Stderr();
  EXPECT_NE(output.find("MIRABELT_KAFKA_CONFIG: " + path + ":3: security.protocol: "),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find(kSecret), std::string::npos) << output;
}

}  // namespace
