/*
 * Runs a consumer group client on a thread of the test process and keeps what it is handed for the
 * test thread to inspect. The constructor starts Run, which creates a client, probes the brokers
 * and then calls Consume with a fresh handler until control_ is told to stop. The handler counts,
 * holds or delays, records and marks the messages; its records and Run's errors are shared under
 * mu_, the counter and the gate as atomics.
 */
#include "group_member.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "platform/base/split_list.hpp"
#include "platform/fault/fault.hpp"
#include "support.hpp"

namespace kafka_test {

namespace kafka = platform::kafka;

kafka::ClientOptions TestOptions(const MockCluster& cluster, const std::string& group) {
  kafka::ClientOptions o;
  o.brokers = platform::base::SplitList(cluster.bootstrap());
  o.group_id = group;
  // The range strategy hands out contiguous blocks, so two members of a four-partition topic get
  // two partitions each. About eight heartbeats fit into one session, so a single late one does
  // not cost the membership.
  o.properties = {
      {"enable.auto.commit", "true"},
      {"auto.commit.interval.ms", "1000"},
      {"session.timeout.ms", "3500"},
      {"heartbeat.interval.ms", "400"},
      {"partition.assignment.strategy", "range"},
      {"fetch.error.backoff.ms", "100"},
      {"fetch.wait.max.ms", "100"},
      {"topic.metadata.refresh.interval.ms", "1000"},
  };
  o.diagnostics = kafka::Diagnostics::kSilent;
  o.metadata_tries = 4;
  o.metadata_timeout = std::chrono::milliseconds(2000);
  o.final_commit_tries = 4;
  o.offset_lookup_tries = 4;
  return o;
}

// Far beyond any test's own limits.
constexpr std::chrono::minutes kHoldLimit{10};

class GroupMember::Handler final : public kafka::GroupHandler {
 public:
  explicit Handler(GroupMember& member) : member_(member) {}
  kafka::MaybeError Setup(kafka::Session&) override { return std::nullopt; }
  kafka::MaybeError Cleanup(kafka::Session&) override { return std::nullopt; }
  kafka::MaybeError ConsumeClaim(kafka::Session& session, kafka::Claim& claim) override {
    while (auto message = claim.Next()) {
      // fetch_add returns the count before this message, so hold_after = 0 holds the very first.
      // Each partition has its own thread here: with hold_after = 300 and three partitions,
      // handed() comes to rest at 303.
      if (member_.handed_.fetch_add(1) >= member_.behaviour_.hold_after) {
        // Held until the test opens it; the bound only keeps a broken test from hanging.
        (void)testing_support::Eventually([this] { return member_.open_.load(); }, kHoldLimit);
      }
      if (member_.behaviour_.per_message.count() > 0) {
        std::this_thread::sleep_for(member_.behaviour_.per_message);
      }
      {
        // Taken only for the append: a message held or delayed above must not block the other
        // partitions or a test calling Records().
        platform::base::MutexLock lock(member_.mu_);
        member_.records_.push_back(
            {message->partition(), message->offset(), std::string(message->value())});
      }
      (void)session.MarkMessage(*message, "");
    }
    return std::nullopt;
  }

 private:
  GroupMember& member_;
};

GroupMember::GroupMember(kafka::ClientOptions options, std::vector<std::string> topics,
                         Behaviour behaviour)
    : options_(std::move(options)), topics_(std::move(topics)), behaviour_(behaviour) {
  // Set before the thread starts, because Run reads options_ without a lock.
  options_.control = &control_;
  thread_ = platform::fault::StartThread("test member", [this] { Run(); });
}

GroupMember::~GroupMember() { StopAndWait(); }

void GroupMember::StopAndWait() {
  // Stop comes before Open so that released handlers find the stop already requested; opened
  // first, they could go on to further messages of the backlog.
  control_.Stop();
  Open();
  // The destructor calls this again after a test's own call, when there is no thread left to join.
  if (thread_.joinable()) thread_.join();
}

void GroupMember::Open() { open_.store(true); }

void GroupMember::Run() {
  auto client = kafka::Client::Create(options_);
  if (!client) {
    platform::base::MutexLock lock(mu_);
    errors_.push_back(client.error().text);
    return;
  }
  while (!client->Probe(options_.metadata_tries).ok()) {
    if (control_.stop_requested()) return;
  }
  auto group = kafka::ConsumerGroup::Create(*client, topics_);
  if (!group) {
    platform::base::MutexLock lock(mu_);
    errors_.push_back(group.error().text);
    return;
  }
  // An error is recorded and the loop goes on; only a stop request ends it.
  while (!control_.stop_requested()) {
    Handler handler(*this);
    if (auto error = group->Consume(topics_, handler); !error.ok()) {
      platform::base::MutexLock lock(mu_);
      errors_.push_back(error->text);
    }
  }
  (void)group->Close();
}

std::vector<Record> GroupMember::Records() const {
  platform::base::MutexLock lock(mu_);
  return records_;
}

std::vector<std::string> GroupMember::Errors() const {
  platform::base::MutexLock lock(mu_);
  return errors_;
}

std::string Group(const std::string& stem) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  std::replace(name.begin(), name.end(), '/', '-');
  return stem + "-" + name;
}

std::vector<std::string> Values(const std::string& stem, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

bool IsMember(GroupMember& member) {
  return member.control().Stats().state == kafka::ConsumerState::kMember;
}

// The callback keeps a pointer to this log, so the log must outlive the client that holds it.
std::function<void(const kafka::OffsetReset&)> ResetLog::Sink() {
  return [this](const kafka::OffsetReset& reset) {
    platform::base::MutexLock lock(mu_);
    resets_.push_back(reset);
  };
}

std::vector<kafka::OffsetReset> ResetLog::Resets() const {
  platform::base::MutexLock lock(mu_);
  return resets_;
}

std::map<int32_t, std::map<int64_t, int>> Tally(const std::vector<const GroupMember*>& members) {
  std::map<int32_t, std::map<int64_t, int>> out;
  for (const GroupMember* m : members) {
    // A new entry starts at 0, so a count of 2 means the offset was processed twice, and the size
    // of a partition's map is its number of distinct offsets.
    for (const Record& r : m->Records()) ++out[r.partition][r.offset];
  }
  return out;
}

}  // namespace kafka_test
