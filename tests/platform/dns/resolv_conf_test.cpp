#include "platform/dns/resolv_conf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::dns {
namespace {

TEST(WaitOptionsTest, ReadsTimeoutAttemptsAndRotateAsGlibcDoes) {
  struct Case {
    std::string file, res_options;
    int timeout, attempts;
    bool rotate;
  };
  const Case cases[] = {
      {"", "", 5, 2, false},  // glibc's defaults
      {"nameserver 10.0.0.1\n", "", 5, 2, false},
      {"options timeout:1 attempts:1\n", "", 1, 1, false},
      {"options\ttimeout:3\tattempts:4\trotate\n", "", 3, 4, true},
      {"options rotate\noptions timeout:2\n", "", 2, 2, true},  // lines add up, the last wins
      {"options timeout:2\noptions timeout:7\n", "", 7, 2, false},
      {"options ndots:2 debug timeout:4 edns0\n", "", 4, 2, false},  // other options ignored
      {"options timeout:99 attempts:9\n", "", 30, 5, false},         // glibc's most
      {"options timeout:0 attempts:0\n", "", 1, 1, false},           // at least one, of 1 s
      {"options timeout:-3\n", "", 1, 2, false},
      {"options timeout:2x attempts:3.5\n", "", 2, 3, false},  // atoi's reading
      {"options timeout:\n", "", 1, 2, false},
      {"options timeout:99999999999999999999\n", "", 30, 2, false},
      {"#options timeout:1\n;options attempts:1\n", "", 5, 2, false},  // comments
      {" options timeout:1\n", "", 5, 2, false},  // the keyword starts the line
      {"optionstimeout:1\n", "", 5, 2, false},
      {"options rotated\n", "", 5, 2, false},
      {"options timeout:1\r\n", "", 1, 2, false},
      {"options timeout:3", "", 3, 2, false},  // no line end at the end
      // RES_OPTIONS comes after the file.
      {"options timeout:3 attempts:3\n", "timeout:1", 1, 3, false},
      {"", " rotate attempts:5 ", 5, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + "|" + c.res_options);
    const WaitOptions got = ParseResolvConf(c.file, c.res_options).wait;
    EXPECT_EQ(got.timeout, std::chrono::seconds(c.timeout));
    EXPECT_EQ(got.attempts, c.attempts);
    EXPECT_EQ(got.rotate, c.rotate);
  }
}

TEST(ResolvConfTest, TakesTheFirstThreeNumericNameservers) {
  using List = std::vector<std::string>;
  struct Case {
    std::string file;
    List servers;
  };
  const Case cases[] = {
      {"", {}},
      {"nameserver 10.0.0.1\n", {"10.0.0.1"}},
      {"nameserver\t10.0.0.1  \n", {"10.0.0.1"}},
      {"nameserver 10.0.0.1\nnameserver ::1\nnameserver 10.0.0.3\nnameserver 10.0.0.4\n",
       {"10.0.0.1", "[::1]", "10.0.0.3"}},
      // A line glibc cannot use does not count toward the three.
      {"nameserver dns.example\nnameserver 10.0.0.1:53\nnameserver 10.0.0.2x\nnameserver\n"
       "nameserver 10.0.0.2\n",
       {"10.0.0.2"}},
      {"nameserver 127.1\n", {"127.0.0.1"}},  // inet_aton's short form
      {"nameserver fe80::1%eth0\n", {"[fe80::1]"}},
      {"nameserver 0:0:0:0:0:0:0:1\r\n", {"[::1]"}},
      {"#nameserver 10.0.0.1\n;nameserver 10.0.0.2\n nameserver 10.0.0.3\n", {}},
      {"nameservers 10.0.0.1\nnameserver10.0.0.2\n", {}},
      {"nameserver 10.0.0.1 10.0.0.2\n", {"10.0.0.1"}},  // one address a line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ParseResolvConf(c.file).nameservers, c.servers);
  }
}

}  // namespace
}  // namespace platform::dns
