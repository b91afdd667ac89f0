/*
 * Checks the messages of Ready, Stopping and Status by receiving them on a local datagram socket.
 * NotifySocket binds that socket and exports its path, the calls send to it, and Receive returns
 * what came. NOTIFY_SOCKET belongs to the whole process, so these tests must not run at the same
 * time in one process, and each clears it before it ends.
 */
#include "platform/process/systemd_notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/base/unique_fd.hpp"
#include "support.hpp"

namespace platform::process::systemd {
namespace {

// A datagram socket of the test's own, standing in for systemd's notification socket, named to
// the code under test through NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_.path() / "notify") {
    fd_ = base::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the field is copied into a zeroed struct, so the path stays
    // NUL-terminated.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() { ::unsetenv("NOTIFY_SOCKET"); }

  const std::filesystem::path& path() const { return path_; }

  // The next datagram that arrives; empty when none comes within 10 s.
  std::string Receive() {
    pollfd ready{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 10'000) != 1) return {};
    char buffer[4096];
    // A datagram socket yields one message per call, so two notifications never run together.
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

 private:
  // Declared first because path_ is built from it, and so destroyed last, after the socket is
  // closed.
  testing_support::TempDir dir_;
  std::filesystem::path path_;
  base::UniqueFd fd_;
};

TEST(SystemdNotifyTest, EachCallSendsItsAssignment) {
  struct Case {
    std::string name;
    std::function<base::MaybeError()> notify;
    std::string datagram;
  };
  const Case cases[] = {
      {"Ready", [] { return Ready(); }, "READY=1"},
      {"Stopping", [] { return Stopping(); }, "STOPPING=1"},
      {"Status", [] { return Status("消费中: 3 partitions"); }, "STATUS=消费中: 3 partitions"},
      // A line end would start an assignment of the text's own (here a false READY=1).
      {"Status with line ends", [] { return Status("a\nREADY=1\n"); }, "STATUS=a READY=1 "},
      {"Status with a NUL", [] { return Status(std::string_view("a\0b", 3)); }, "STATUS=a b"},
  };
  // Shared by the cases; each datagram is read before the next is sent.
  NotifySocket socket;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::MaybeError error = c.notify();
    ASSERT_TRUE(error.ok()) << error->text;
    EXPECT_EQ(socket.Receive(), c.datagram);
  }
}

TEST(SystemdNotifyTest, WithoutNotifySocketNothingIsSentAndNothingFails) {
  NotifySocket socket;
  ::unsetenv("NOTIFY_SOCKET");
  // All three calls are made while this list is built, before the loop body runs.
  for (base::MaybeError error : {Ready(), Status("x"), Stopping()}) {
    EXPECT_TRUE(error.ok()) << error->text;
  }
  ::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
  // Datagrams arrive here in the order sent, so one sent earlier would be received in place of the
  // marker. This shows silence without waiting for a time-out.
  ASSERT_TRUE(Status("marker").ok());
  EXPECT_EQ(socket.Receive(), "STATUS=marker");  // the first datagram to arrive
}

TEST(SystemdNotifyTest, ASocketNobodyHoldsIsAnError) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "nobody").string();
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  base::MaybeError error = Ready();
  ::unsetenv("NOTIFY_SOCKET");
  // Asserted only after the variable is cleared, so a failure cannot leave it set for later tests.
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error->text, "sd_notify READY: no such file or directory");
  EXPECT_EQ(error->code, ENOENT);
}

}  // namespace
}  // namespace platform::process::systemd
