// Where the message text goes (MIRABELT_OTHER_AS), as the bytes that reach a loopback listener.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "influx_fixture.hpp"
#include "service/msg_process.hpp"

namespace service {
namespace {

using OtherAsTest = InfluxListenerTest;

conf::Settings OtherAsAt(const std::string& address, conf::OtherAs other_as) {
  conf::Settings settings = InfluxAt(address);
  settings.other_as = other_as;
  return settings;
}

// The string field's value: double quotes and backslashes escaped, newlines as a backslash and
// an n (so a store that cuts at every newline cannot split the point), all else byte for byte.
TEST_F(OtherAsTest, TheFieldCarriesTheMessageEscapedAsAStringFieldValue) {
  struct Case {
    std::string message;
    std::string field;  // as written between the quotes
  };
  const Case cases[] = {
      {"plain", "plain"},
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(back\slash)", R"(back\\slash)"},
      {R"(\")", R"(\\\")"},
      {"two\nlines\n", R"(two\\nlines\\n)"},
      {R"(a\nb)", R"(a\\nb)"},  // a backslash and an n in the message: stored alike
      {"tab\there\rcr", "tab\there\rcr"},
      {"中文 ü, a=b", "中文 ü, a=b"},
      {"\xff\xfe", "\xff\xfe"},  // not UTF-8: copied unchanged
      {"", ""},
  };
  IngestMetrics metrics;
  MsgWorkspace workspace(OtherAsAt(receiver_.address(), conf::OtherAs::kField),
                         metrics.ForPartition(0));
  for (const Case& c : cases) {
    msgInfluxProcess(c.message, {Span({.name = "a b", .service = "s,1", .duration = 7})},
                     workspace);
    EXPECT_EQ(Received(), std::vector<std::string>{R"(api_info,path=a\ b,sysName=s\,1 other=")" +
                                                   c.field + "\",value=7i\n"})
        << c.message;
  }
}

TEST_F(OtherAsTest, EachChoiceGivesItsLayoutForEveryPointOfTheMessage) {
  const std::string message = R"([{"kind":"SERVER"}])";
  struct Case {
    conf::OtherAs other_as;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {conf::OtherAs::kTag,
       {R"(api_info,other=[{"kind":"SERVER"}],path=op,sysName=svc value=1i)"
        "\n",
        R"(api_info,other=[{"kind":"SERVER"}],path=p2,sysName=svc value=2i)"
        "\n"}},
      {conf::OtherAs::kField,
       {R"(api_info,path=op,sysName=svc other="[{\"kind\":\"SERVER\"}]",value=1i)"
        "\n",
        R"(api_info,path=p2,sysName=svc other="[{\"kind\":\"SERVER\"}]",value=2i)"
        "\n"}},
      {conf::OtherAs::kNone,
       {"api_info,path=op,sysName=svc value=1i\n", "api_info,path=p2,sysName=svc value=2i\n"}},
  };
  for (const Case& c : cases) {
    IngestMetrics metrics;
    MsgWorkspace workspace(OtherAsAt(receiver_.address(), c.other_as), metrics.ForPartition(0));
    msgInfluxProcess(message, {Span({}), Span({.name = "p2", .duration = 2})}, workspace);
    EXPECT_EQ(Received(), c.lines) << static_cast<int>(c.other_as);
  }
}

// The key-length refusal concerns the series key: with the text in a field, a message far
// longer than a tag could carry still makes its point, up to what one datagram carries.
TEST_F(OtherAsTest, ALongMessageFitsAFieldUpToTheDatagram) {
  IngestMetrics metrics;
  IngestCells& cells = metrics.ForPartition(0);
  MsgWorkspace workspace(OtherAsAt(receiver_.address(), conf::OtherAs::kField), cells);
  ::testing::internal::CaptureStdout();
  msgInfluxProcess(std::string(65000, 'a'), {Span({})}, workspace);
  msgInfluxProcess(std::string(65500, 'a'), {Span({})}, workspace);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const std::vector<std::string> got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 65000 + std::string(R"(api_info,path=op,sysName=svc other="",value=1i)"
                                               "\n")
                                       .size());
  EXPECT_EQ(cells.refused_key.Value(), 0u);
  EXPECT_EQ(cells.refused_line.Value(), 1u);
  EXPECT_EQ(printed.rfind("line too long for one datagram: ", 0), 0u) << printed;
}

}  // namespace
}  // namespace service
