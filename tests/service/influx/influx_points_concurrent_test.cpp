/*
 * Eight threads send messages at the same time to one UDP listener, each through a workspace of
 * its own, and the datagrams received are compared with the full expected set. Threads interleave
 * freely, so both lists are sorted first and arrival order plays no part. A lost, doubled or mixed
 * line would break the equality.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "influx_fixture.hpp"
#include "service/msg_process.hpp"

namespace service {
namespace {

using InfluxPointsConcurrentTest = InfluxListenerTest;

TEST_F(InfluxPointsConcurrentTest, MessagesOfSeveralThreadsArriveIntact) {
  constexpr int kThreads = 8;
  constexpr int kMessages = 10;
  constexpr int kSpans = 3;
  // The text starts with its thread and message numbers, so the 80 messages all differ and a
  // datagram can be traced to its sender.
  auto message_of = [](int thread, int message) {
    return "[" + std::to_string(thread) + "," + std::to_string(message) + "]" +
           std::string(600, 'x');
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &message_of] {
      // One workspace per thread, as each partition's task has its own.
      MsgWorkspace workspace(InfluxAt(receiver_.address()), metrics_.ForPartition(t + 1));
      const std::vector<std::string> names = {"a", "b", "c"};
      for (int m = 0; m < kMessages; ++m) {
        std::vector<TraceMsg> spans;
        for (int s = 0; s < kSpans; ++s) spans.push_back(Span({.name = names[s], .duration = s}));
        msgInfluxProcess(message_of(t, m), spans, workspace);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int m = 0; m < kMessages; ++m) {
      for (int s = 0; s < kSpans; ++s) {
        // The comma of the message is escaped.
        expected.push_back("api_info,other=[" + std::to_string(t) + "\\," + std::to_string(m) +
                           "]" + std::string(600, 'x') +
                           ",path=" + std::string(1, static_cast<char>('a' + s)) +
                           ",sysName=svc value=" + std::to_string(s) + "i\n");
      }
    }
  }
  std::vector<std::string> got = Received();
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  // 8 * 10 * 3 = 240 lines. The size is compared separately because EXPECT_TRUE below reports a
  // mismatch without printing the long vectors.
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

}  // namespace
}  // namespace service
