/*
 * Pins down the exact results and error texts of small base helpers: address parsing, errno texts,
 * descriptor ownership, Base64, clocks, list splitting and quoting. The parsing tests are tables:
 * each row holds an input with either its expected value or its expected error, and one loop
 * checks both kinds. Error texts are compared in full, so changing a message means changing its
 * row here. The tests share no state, and the descriptor test probes the kernel directly to see
 * whether a descriptor is still open.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "fake_time.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/errno_text.hpp"
#include "platform/base/host_port.hpp"
#include "platform/base/quote.hpp"
#include "platform/base/split_list.hpp"
#include "platform/base/unique_fd.hpp"

namespace platform::base {
namespace {

TEST(SplitHostPortTest, SplitsAsGoDoes) {
  struct Case {
    // An empty error marks a row that must split; otherwise host and port are ignored and only the
    // error text is compared.
    std::string address, host, port, error;
  };
  for (const Case& c : {
           Case{"localhost:6379", "localhost", "6379", ""},
           Case{":9091", "", "9091", ""},
           Case{"[::1]:8086", "::1", "8086", ""},
           Case{"host:", "host", "", ""},
           Case{"[fe80::1%eth0]:http", "fe80::1%eth0", "http", ""},
           Case{"localhost", "", "", "address localhost: missing port in address"},
           Case{"::1:80", "", "", "address ::1:80: too many colons in address"},
           Case{"[::1:80", "", "", "address [::1:80: missing ']' in address"},
           Case{"a]b:80", "", "", "address a]b:80: unexpected '[' or ']' in address"},
           Case{"[a]b]:80", "", "", "address [a]b]:80: unexpected '[' or ']' in address"},
       }) {
    Result<HostPort> got = SplitHostPort(c.address);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next lines dereference the result; a failing row
      // therefore ends the whole test and later rows do not run.
      ASSERT_TRUE(got) << c.address << ": " << got.error().text;
      EXPECT_EQ(got->host, c.host) << c.address;
      EXPECT_EQ(got->port, c.port) << c.address;
      // Joining and splitting again must give the same host. For "::1" this works only if the join
      // puts the brackets back, since "::1:8086" would be refused for too many colons.
      EXPECT_EQ(SplitHostPort(JoinHostPort(got->host, got->port))->host, c.host);
    } else {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().text, c.error);
    }
  }
  // A host with colons gets brackets, a plain name does not.
  EXPECT_EQ(JoinHostPort("::1", "25"), "[::1]:25");
  EXPECT_EQ(JoinHostPort("mail.example", "587"), "mail.example:587");
}

TEST(ParseEndpointTest, ReadsPortsByOneRule) {
  struct Case {
    std::string address;
    PortUse use;
    // When set, the address may leave the port out, and even a bare "::1" is then read as a host;
    // a port written in the address still wins, as "mail.example:2525" shows against 587.
    std::optional<uint16_t> default_port;
    std::string host;
    int port;  // -1: refused with `error`
    std::string error;
  };
  constexpr PortUse kConnect = PortUse::kConnect;
  constexpr PortUse kListen = PortUse::kListen;
  // The use decides about a missing or zero port: listening accepts ":" and ":0" as port 0, while
  // connecting refuses "host:" and "host:0". Ports are digits or a service name, so "+80" and "
  // 80" are refused instead of being read as 80. Some literals are split in two because a hex
  // escape takes in every hex digit after it: "\x07" followed directly by "f" would become one
  // longer escape.
  for (const Case& c : {
           Case{"localhost:6379", kConnect, {}, "localhost", 6379, ""},
           Case{"[::1]:65535", kConnect, {}, "::1", 65535, ""},
           Case{"redis:http", kConnect, {}, "redis", 80, ""},
           Case{":0", kListen, {}, "", 0, ""},
           Case{":", kListen, {}, "", 0, ""},
           Case{":9091", kListen, {}, "", 9091, ""},
           Case{"mail.example", kConnect, 587, "mail.example", 587, ""},
           Case{"mail.example:2525", kConnect, 587, "mail.example", 2525, ""},
           Case{"[::1]", kConnect, 587, "::1", 587, ""},
           Case{"::1", kConnect, 587, "::1", 587, ""},
           Case{"[::1]:25", kConnect, 587, "::1", 25, ""},
           Case{"host:0",
                kConnect,
                {},
                "",
                -1,
                "address host:0: port \"0\" out of range 1 to 65535"},
           Case{"host:", kConnect, {}, "", -1, "address host:: missing port"},
           Case{"host:65536",
                kConnect,
                {},
                "",
                -1,
                "address host:65536: port \"65536\" out of range 1 to 65535"},
           Case{"host:+80", kConnect, {}, "", -1, "address host:+80: invalid port \"+80\""},
           Case{"host:-1", kListen, {}, "", -1, "address host:-1: invalid port \"-1\""},
           Case{"host: 80", kConnect, {}, "", -1, "address host: 80: invalid port \" 80\""},
           Case{"host:nosuchservice",
                kConnect,
                {},
                "",
                -1,
                "address host:nosuchservice: unknown service name \"nosuchservice\""},
           Case{"localhost", kConnect, {}, "", -1, "address localhost: missing port in address"},
           // The host rule: what no resolver could look up is refused with its reason.
           Case{"[fe80::1%eth0]:80", kConnect, {}, "fe80::1%eth0", 80, ""},
           Case{"my_host-1.example:80", kConnect, {}, "my_host-1.example", 80, ""},
           Case{"xn--bcher-kva.example", kConnect, 587, "xn--bcher-kva.example", 587, ""},
           Case{" localhost:80",
                kConnect,
                {},
                "",
                -1,
                "address  localhost:80: host name \" localhost\" holds a blank"},
           Case{"in\x07"
                "flux:80",
                kConnect,
                {},
                "",
                -1,
                "address in\x07"
                "flux:80: host name \"in\\aflux\" holds a control character"},
           Case{"b\xC3\xBC"
                "cher.example",
                kConnect, 587, "", -1,
                "address b\xC3\xBC"
                "cher.example: host name \"b\xC3\xBC"
                "cher.example\" is not ASCII (write an international name in punycode)"},
           Case{"a/b:80", kConnect, {}, "", -1, "address a/b:80: host name \"a/b\" holds '/'"},
           Case{"host%1:80",
                kConnect,
                {},
                "",
                -1,
                "address host%1:80: host name \"host%1\" holds '%'"},
       }) {
    Result<Endpoint> got = ParseEndpoint(c.address, Transport::kTcp, c.use, c.default_port);
    // Port 0 is a valid result for listening, so the mark for a refused row has to be negative.
    if (c.port >= 0) {
      ASSERT_TRUE(got) << c.address << ": " << got.error().text;
      EXPECT_EQ(got->host, c.host) << c.address;
      EXPECT_EQ(got->port, c.port) << c.address;
    } else {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(ErrnoTextTest, LowerCasesTheFirstLetterOnly) {
  // The system's text starts with a capital, as in "Connection refused"; the lower-case start lets
  // it follow a prefix and a colon within a message.
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EMFILE), "too many open files");
}

TEST(UniqueFdTest, ClosesOnceOnDestructionAndMove) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    // Ownership passes from a to b by move construction and on to c by move assignment, so only c
    // has a descriptor left to close at the end of the block.
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    // F_GETFD succeeds only on an open descriptor, so getting the flag back shows that neither
    // move closed it.
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
  }
  // The kernel hands out the lowest free number again, so nothing may open a descriptor between
  // the end of the block and this probe, or raw would look open.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  // This errno comes from the fcntl just above; another system call in between could overwrite it.
  EXPECT_EQ(errno, EBADF);

  UniqueFd released(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // After Release the caller owns the descriptor and must close it; the close below returning 0
  // shows it was still open.
  int kept = released.Release();
  EXPECT_FALSE(released.valid());
  EXPECT_EQ(::close(kept), 0);
}

TEST(Base64EncodeTest, Rfc4648Vectors) {
  // The inputs cover each remainder of a length divided by 3, which decides between two, one and
  // no padding characters. The last row has bytes above 0x7f and needs the standard alphabet: ff
  // fe splits into the 6-bit values 63, 63 and 56, giving "//4" and one "=".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64Encode(in), out) << in;
}

TEST(ClockTest, FakesStandInForTheSystem) {
  // This instant is 2019-01-02 16:00 UTC, so eight hours east it is exactly midnight on January 3,
  // a Thursday, which is weekday 4.
  testing_support::FakeClock clock(std::chrono::system_clock::from_time_t(1546444800));
  testing_support::FixedOffsetZone shanghai(std::chrono::hours(8));
  CivilTime t = shanghai.ToLocal(clock.Now());
  EXPECT_EQ((std::array{t.year, t.month, t.day, t.hour, t.weekday}),
            (std::array{2019, 1, 3, 0, 4}));
  // One hour back from local midnight is 23:00 of the day before, so the local day drops to 2.
  clock.Advance(std::chrono::hours(-1));
  EXPECT_EQ(shanghai.ToLocal(clock.Now()).day, 2);
  // The real zone answers too; its offset is the process's own.
  CivilTime now = LocalTimeZone().ToLocal(SystemClock().Now());
  // The real time is unknown to the test, so only a lower bound on the year can be checked.
  EXPECT_GE(now.year, 2024);
}

TEST(SplitListTest, TrimsEntriesAndDropsEmptyOnes) {
  using List = std::vector<std::string>;
  struct Case {
    std::string text;
    List entries;
  };
  // Blanks and tabs around an entry are trimmed before the empty check, so " , " yields no entries
  // at all, while "a,,b," keeps just a and b.
  for (const Case& c : {Case{"", {}}, Case{"a:9092", {"a:9092"}},
                        Case{" a@x.example ,\tb@x.example ", {"a@x.example", "b@x.example"}},
                        Case{"a,,b,", {"a", "b"}}, Case{" , ", {}}}) {
    EXPECT_EQ(SplitList(c.text), c.entries) << c.text;
  }
}

TEST(SplitExactListTest, KeepsItemsAsWrittenAndNamesTheFirstFault) {
  using List = std::vector<std::string>;
  struct Case {
    std::string text;
    List items;
    std::string error;  // empty: split
  };
  // Nothing is trimmed or dropped here: an empty item or a blank around one refuses the whole
  // list. Items are numbered from 1 and only the first fault is named, so "," reports item 1
  // although both are empty. An empty text is the exception and gives an empty list, not one empty
  // item.
  for (const Case& c : {
           Case{"", {}, ""},
           Case{"a:9092", {"a:9092"}, ""},
           Case{"a:1,b:2,c:3", {"a:1", "b:2", "c:3"}, ""},
           Case{"a:1,,b:2", {}, "item 2 is empty"},
           Case{",a:1", {}, "item 1 is empty"},
           Case{"a:1,", {}, "item 2 is empty"},
           Case{",", {}, "item 1 is empty"},
           Case{"a:1, b:2", {}, "item 2 \" b:2\" has a blank around it"},
           Case{" localhost:8089", {}, "item 1 \" localhost:8089\" has a blank around it"},
           Case{"a:1,b:2\t", {}, "item 2 \"b:2\\t\" has a blank around it"},
           Case{" ", {}, "item 1 \" \" has a blank around it"},
       }) {
    // Adds the input to every failure message in this round, so the checks below need not print
    // it.
    SCOPED_TRACE(c.text);
    Result<std::vector<std::string>> got = SplitExactList(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.items);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(QuoteTest, KeepsPrintableUnicodeAndEscapesTheRest) {
  EXPECT_EQ(Quote("9091"), "\"9091\"");
  EXPECT_EQ(Quote("端口"), "\"端口\"");
  // Control characters with a short escape use it; 0x7f has none and is written as a hex byte.
  EXPECT_EQ(Quote("\t\r\a\x7f"), "\"\\t\\r\\a\\x7f\"");
  EXPECT_EQ(Quote("a\nb\"\\"), "\"a\\nb\\\"\\\\\"");  // one line whatever the text holds
  // U+00A0 and U+200B are valid UTF-8 but cannot be seen in a message, so they are written as code
  // points; the bar between them is printable and stays.
  EXPECT_EQ(Quote("\xc2\xa0|\xe2\x80\x8b"), "\"\\u00a0|\\u200b\"");
  // Bytes that do not decode have no code point, so each is escaped as a byte of its own.
  EXPECT_EQ(Quote("\xe4\xb8"), "\"\\xe4\\xb8\"");  // cut-off UTF-8 sequence
}

}  // namespace
}  // namespace platform::base
