/*
 * Checks a command-line option parser that follows Go's flag conventions: which arguments set
 * options, where parsing stops, and the exact text of usage and errors. ServiceOptions registers
 * an option set on its own fields, and ParseTest runs a table of argument lists against a new one,
 * with the outcome deciding whether fields or output are compared. The remaining tests cover
 * defaults, the usage layout and the boolean words directly.
 */
#include "platform/flag/flag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::flag {
namespace {

using Outcome = FlagSet::Outcome;

// The service's own option set: what the usage listing and the parse cases run against.
struct ServiceOptions {
  std::string port, redis_server, redis_password;
  bool quartz = false;
  FlagSet set{"mirabelt"};
  // The set is given the addresses of these fields and Parse writes through them, so the fields
  // must stay in place while the set is in use.
  ServiceOptions() {
    // Registered in an order other than by name, so kUsage also shows that the listing is sorted.
    set.StringVar(&redis_server, "redisServer", "localhost:6379", "");
    set.StringVar(&redis_password, "redisPassword", "", "");
    set.StringVar(&port, "port", "9091", "端口");
    set.BoolVar(&quartz, "quartz", false, "quartz");
  }
};

// An empty text default and a false boolean print no "(default ...)" part. An empty description
// still gets its indented line, as under -redisPassword.
constexpr char kUsage[] =
    "Usage of mirabelt:\n"
    "  -port string\n"
    "    \t端口 (default \"9091\")\n"
    "  -quartz\n"
    "    \tquartz\n"
    "  -redisPassword string\n"
    "    \t\n"
    "  -redisServer string\n"
    "    \t (default \"localhost:6379\")\n";

// port, quartz and rest are compared on kOk only and message on kError only, so a case leaves the
// others empty or false.
struct ParseCase {
  std::vector<std::string> args;
  Outcome outcome;
  std::string port;
  bool quartz;
  std::vector<std::string> rest;
  std::string message;  // first line of the output on kError
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, SetsOptionsAndStopsWhereGoDoes) {
  const ParseCase& c = GetParam();
  // New for each case, since Parse writes into the fields and a value left from an earlier case
  // could pass for a default.
  ServiceOptions options;
  FlagSet::Parsed parsed = options.set.Parse(c.args);
  // Stops here on a wrong outcome, because the branches below pick what to compare by the expected
  // one.
  ASSERT_EQ(parsed.outcome, c.outcome);
  if (c.outcome == Outcome::kOk) {
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.quartz, c.quartz);
    EXPECT_EQ(parsed.rest, c.rest);
    EXPECT_EQ(parsed.output, "");
  } else if (c.outcome == Outcome::kHelp) {
    EXPECT_EQ(parsed.output, kUsage);
  } else {
    // An error's output is its message followed by the full usage listing, and both must match
    // exactly.
    EXPECT_EQ(parsed.output, c.message + "\n" + kUsage);
  }
}

// In {"-port", "1", "x", "-port", "2"}, the first -port takes "1" and "x" ends parsing, so port
// stays "1" and the rest is {"x", "-port", "2"}. A "--" ends parsing too but is dropped, while "-"
// and "" stay in the rest; of two "--" the second is kept, as it comes after the end. When an
// option is repeated, the last value wins. An undefined option is named with one dash, so
// "--Port=1" reports -Port, while bad syntax quotes the argument as given.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    ::testing::Values(
        ParseCase{{}, Outcome::kOk, "9091", false, {}, ""},
        ParseCase{{"-port", "8080"}, Outcome::kOk, "8080", false, {}, ""},
        ParseCase{{"-port=8080"}, Outcome::kOk, "8080", false, {}, ""},
        ParseCase{{"--port", "8080"}, Outcome::kOk, "8080", false, {}, ""},
        ParseCase{{"--port=8080"}, Outcome::kOk, "8080", false, {}, ""},
        ParseCase{{"-port="}, Outcome::kOk, "", false, {}, ""},
        ParseCase{{"-port=a=b"}, Outcome::kOk, "a=b", false, {}, ""},
        // A text option takes the next argument whatever it looks like.
        ParseCase{{"-port", "-quartz"}, Outcome::kOk, "-quartz", false, {}, ""},
        ParseCase{{"-quartz"}, Outcome::kOk, "9091", true, {}, ""},
        ParseCase{{"--quartz"}, Outcome::kOk, "9091", true, {}, ""},
        ParseCase{{"-quartz", "-quartz=false"}, Outcome::kOk, "9091", false, {}, ""},
        ParseCase{{"-quartz=T"}, Outcome::kOk, "9091", true, {}, ""},
        ParseCase{{"-quartz=1"}, Outcome::kOk, "9091", true, {}, ""},
        ParseCase{{"-quartz=True"}, Outcome::kOk, "9091", true, {}, ""},
        ParseCase{{"-quartz=TRUE", "-quartz=0"}, Outcome::kOk, "9091", false, {}, ""},
        // A boolean takes no separate value: "false" is the first non-option and ends parsing.
        ParseCase{{"-quartz", "false", "-port", "8080"},
                  Outcome::kOk,
                  "9091",
                  true,
                  {"false", "-port", "8080"},
                  ""},
        ParseCase{
            {"-port", "1", "x", "-port", "2"}, Outcome::kOk, "1", false, {"x", "-port", "2"}, ""},
        ParseCase{{"--", "-port", "8080"}, Outcome::kOk, "9091", false, {"-port", "8080"}, ""},
        ParseCase{{"-quartz", "--", "--"}, Outcome::kOk, "9091", true, {"--"}, ""},
        ParseCase{{"-", "-quartz"}, Outcome::kOk, "9091", false, {"-", "-quartz"}, ""},
        ParseCase{{"", "-quartz"}, Outcome::kOk, "9091", false, {"", "-quartz"}, ""},
        ParseCase{{"-h"}, Outcome::kHelp, "", false, {}, ""},
        ParseCase{{"-help"}, Outcome::kHelp, "", false, {}, ""},
        ParseCase{{"--help"}, Outcome::kHelp, "", false, {}, ""},
        ParseCase{{"--h=x"}, Outcome::kHelp, "", false, {}, ""},
        ParseCase{{"-x"}, Outcome::kError, "", false, {}, "flag provided but not defined: -x"},
        ParseCase{
            {"--Port=1"}, Outcome::kError, "", false, {}, "flag provided but not defined: -Port"},
        ParseCase{{"-port"}, Outcome::kError, "", false, {}, "flag needs an argument: -port"},
        ParseCase{{"-quartz=x"},
                  Outcome::kError,
                  "",
                  false,
                  {},
                  "invalid boolean value \"x\" for -quartz: parse error"},
        ParseCase{{"-quartz="},
                  Outcome::kError,
                  "",
                  false,
                  {},
                  "invalid boolean value \"\" for -quartz: parse error"},
        ParseCase{{"-quartz=yes"},
                  Outcome::kError,
                  "",
                  false,
                  {},
                  "invalid boolean value \"yes\" for -quartz: parse error"},
        ParseCase{{"---x"}, Outcome::kError, "", false, {}, "bad flag syntax: ---x"},
        ParseCase{{"-=x"}, Outcome::kError, "", false, {}, "bad flag syntax: -=x"},
        ParseCase{{"--=x"}, Outcome::kError, "", false, {}, "bad flag syntax: --=x"}));

TEST(FlagSetTest, RegistrationSetsDefaults) {
  // No Parse follows: registration alone must write the defaults, so that an option absent from
  // the command line already has its value.
  ServiceOptions options;
  EXPECT_EQ(options.port, "9091");
  EXPECT_EQ(options.redis_server, "localhost:6379");
  EXPECT_FALSE(options.quartz);
}

TEST(FlagSetTest, UsageListsOptionsByNameWithGoLayout) {
  ServiceOptions options;
  EXPECT_EQ(options.set.Usage(), kUsage);
}

TEST(FlagSetTest, UsageOfShortBooleansTrueDefaultsAndBackquotedNames) {
  std::string text;
  bool v = false, on = true;
  FlagSet set("prog");
  // A boolean with a one-letter name has its description on the same line after a tab; the text
  // after the newline is indented as usual.
  set.BoolVar(&v, "v", false, "verbose\nsecond line");
  set.BoolVar(&on, "on", true, "switch");
  // Backquotes name the value: host:port replaces "string" after -addr, and the quotes vanish from
  // the description. In the default, the quote, backslash, newline and two unprintable bytes come
  // out escaped.
  set.StringVar(&text, "addr", "a\"b\\c\n\x01\xff", "listen on `host:port`");
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  -addr host:port\n"
            "    \tlisten on host:port (default \"a\\\"b\\\\c\\n\\x01\\xff\")\n"
            "  -on\n"
            "    \tswitch (default true)\n"
            "  -v\tverbose\n"
            "    \tsecond line\n");
}

TEST(ParseBoolTest, AcceptsExactlyGoTruthValues) {
  for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBool(text), true) << text;
  }
  for (const char* text : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(text), false) << text;
  }
  // nullopt keeps "not a boolean" apart from false, so that -quartz=yes can be an error instead of
  // switching the option off.
  for (const char* text : {"", "yes", "tRUE", "2", " true", "on"}) {
    EXPECT_EQ(ParseBool(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace platform::flag
