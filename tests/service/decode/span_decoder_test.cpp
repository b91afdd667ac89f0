// Decoding rules for span messages: one table of messages with the spans and the error each
// must give, plus the contracts on where decoded text lives.

#include "service/span_decoder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/trace_msg.hpp"
#include "span_printing.hpp"

namespace service {
namespace {

using Kind = DecodeError::Kind;
using namespace std::string_view_literals;

const std::vector<TraceMsg> kUntouched(3);

struct RuleCase {
  std::string_view name;
  std::string_view msg;
  std::vector<TraceMsg> spans;
  std::optional<Kind> error_kind = std::nullopt;
  std::string_view error_text = "";
};

std::vector<RuleCase> RuleCases() {
  return {
      // Top-level value.
      {"one span replaces the three zero spans",
       R"([{"traceId":"5af7183fb1d4cf5f","id":"6b221d5bc9e6496c","kind":"SERVER","name":"get /api",
           "timestamp":1565874436212000,"parentId":"ab","duration":207000,
           "localEndpoint":{"serviceName":"order","ipv4":"10.0.0.1"},
           "remoteEndpoint":{"ipv4":"10.0.0.2","port":52123},
           "tags":{"http.method":"GET","http.path":"/api","mvc.controller.class":"OrderController",
                   "mvc.controller.method":"list"},"shared":true}])",
       {TraceMsg{.TraceId = "5af7183fb1d4cf5f",
                 .Id = "6b221d5bc9e6496c",
                 .Kind = "SERVER",
                 .Name = "get /api",
                 .Timestamp = 1565874436212000,
                 .ParentId = "ab",
                 .Duration = 207000,
                 .LocalEndpoint = {.ServiceName = "order", .Ipv4 = "10.0.0.1"},
                 .RemoteEndpoint = {.Ipv4 = "10.0.0.2", .Port = 52123},
                 .Tags = {.HttpMethod = "GET",
                          .HttpPath = "/api",
                          .MvcControllerClass = "OrderController",
                          .MvcControllerMethod = "list"},
                 .Shared = true}}},
      {"five spans in array order",
       R"([{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"},{"name":"e"}])",
       {{.Name = "a"}, {.Name = "b"}, {.Name = "c"}, {.Name = "d"}, {.Name = "e"}}},
      {"empty array", "[]", {}},
      {"null", "null", {}},
      {"white space around", " \t\r\n[ {} ]\n", {TraceMsg{}}},
      {"empty text", "", kUntouched, Kind::kSyntax, "unexpected end of JSON input"},
      {"only white space", " \n", kUntouched, Kind::kSyntax, "unexpected end of JSON input"},
      {"bare object", R"({"kind":"SERVER"})", kUntouched, Kind::kType,
       "json: cannot unmarshal object into value of type []TraceMsg"},
      {"string", R"("[]")", kUntouched, Kind::kType,
       "json: cannot unmarshal string into value of type []TraceMsg"},
      {"number", "12", kUntouched, Kind::kType,
       "json: cannot unmarshal number into value of type []TraceMsg"},
      {"bool", "false", kUntouched, Kind::kType,
       "json: cannot unmarshal bool into value of type []TraceMsg"},
      {"text after the array", R"([{"kind":"SERVER"}]x)", kUntouched, Kind::kSyntax,
       "invalid character 'x' after top-level value"},
      {"second array", "[][]", kUntouched, Kind::kSyntax,
       "invalid character '[' after top-level value"},
      {"byte order mark", "\xEF\xBB\xBF[]", kUntouched, Kind::kSyntax,
       "invalid character 'ï' looking for beginning of value"},
      {"truncated", R"([{"kind":"SERVER")", kUntouched, Kind::kSyntax,
       "unexpected end of JSON input"},
      {"syntax error wins over an earlier type error", R"([{"duration":"1"}, 1 2])", kUntouched,
       Kind::kSyntax, "invalid character '2' after array element"},
      {"syntax error inside a skipped value", R"([{"annotations":[{"value":tru}]}])", kUntouched,
       Kind::kSyntax, "invalid character '}' in literal true (expecting 'e')"},
      {"non-ASCII outside strings", "[\xC2\xA0]", kUntouched, Kind::kSyntax,
       "invalid character '\xC3\x82' looking for beginning of value"},
      {"raw control character in a string", "[{\"name\":\"a\tb\"}]", kUntouched, Kind::kSyntax,
       "invalid character '\\t' in string literal"},

      // Array elements.
      {"null element is a zero span",
       R"([{"kind":"SERVER"},null,{"kind":"CLIENT"}])",
       {{.Kind = "SERVER"}, {}, {.Kind = "CLIENT"}}},
      {"other elements are type errors and zero spans",
       R"([1,"x",[],true,{"kind":"SERVER"}])",
       {{}, {}, {}, {}, {.Kind = "SERVER"}},
       Kind::kType,
       "json: cannot unmarshal number into value of type TraceMsg"},
      {"array element",
       R"([[{"kind":"SERVER"}]])",
       {TraceMsg{}},
       Kind::kType,
       "json: cannot unmarshal array into value of type TraceMsg"},

      // Keys.
      {"unknown keys are skipped with their values",
       R"([{"annotations":[{"timestamp":1,"value":"cs"}],"debug":false,"kind":"SERVER",
           "tags":{"http.status_code":"200","error":"x","http.path":"/p"},"x":{"kind":"no"}}])",
       {{.Kind = "SERVER", .Tags = {.HttpPath = "/p"}}}},
      {"dotted keys are single keys, not paths",
       R"([{"tags":{"http":{"method":"GET"},"http.method":"PUT"}}])",
       {{.Tags = {.HttpMethod = "PUT"}}}},
      {"keys that differ from a field's key in one byte are unknown",
       R"([{"ie":"x","kinx":"x","tr4ceId":"x","parentIdd":"x","localEndpoin":{"ipv4":"x"},
           "remoteEndpoint":{"p0rt":1},"tags":{"http.methoD ":"x","mvc.controllerXclass":"x",
           "mvc.controller.methox":"x","mvc.controller.metho":"x"},"sharet":true}])",
       {TraceMsg{}}},
      {"upper-case key", R"([{"KIND":"SERVER"}])", {{.Kind = "SERVER"}}},
      {"mixed-case key",
       R"([{"Kind":"SERVER","DURATION":5,"LocalEndpoint":{"SERVICENAME":"s"}}])",
       {{.Kind = "SERVER", .Duration = 5, .LocalEndpoint = {.ServiceName = "s"}}}},
      {"mixed-case dotted key",
       R"([{"TAGS":{"Http.Method":"GET","MVC.controller.CLASS":"C"}}])",
       {{.Tags = {.HttpMethod = "GET", .MvcControllerClass = "C"}}}},
      {"escaped key is compared decoded",
       R"([{"\u006bind":"SERVER","n\u0061me":"x"}])",
       {{.Kind = "SERVER", .Name = "x"}}},
      {"Kelvin sign folds onto k",
       "[{\"\\u212Aind\":\"A\",\"\xE2\x84\xAA"
       "IND\":\"B\"}]",
       {{.Kind = "B"}}},
      {"long s folds onto s", "[{\"\xC5\xBFhared\":true}]", {{.Shared = true}}},
      {"no other non-ASCII folding",
       "[{\"k\xC4\xB1nd\":\"A\",\"kind\\u0000\":\"B\"}]",
       {TraceMsg{}}},
      {"repeated key: later wins",
       R"([{"name":"a","name":"b","duration":1,"duration":2}])",
       {{.Name = "b", .Duration = 2}}},
      {"exact and folded keys: later wins either way",
       R"([{"kind":"exact","Kind":"folded"},{"Kind":"folded","kind":"exact"}])",
       {{.Kind = "folded"}, {.Kind = "exact"}}},
      {"repeated sub-record fills in key by key",
       R"([{"localEndpoint":{"serviceName":"a","ipv4":"1.1.1.1"},
            "localEndpoint":{"serviceName":"b"},
            "tags":{"http.path":"/p"},"tags":{"http.method":"GET"},"tags":null}])",
       {{.LocalEndpoint = {.ServiceName = "b", .Ipv4 = "1.1.1.1"},
         .Tags = {.HttpMethod = "GET", .HttpPath = "/p"}}}},

      // Spacing and the ends of keys: compact members and the general path must agree.
      {"white space around keys, colons and values",
       "[{\"kind\" :\"SERVER\", \"name\"\t:\n \"n\" ,\"shared\": true, \"duration\" : 5 }]",
       {{.Kind = "SERVER", .Name = "n", .Duration = 5, .Shared = true}}},
      {"long escaped keys are compared decoded",
       R"([{"tags":{"mvc.controller.cl\u0061ss":"C","mvc.controller.metho\u0064":"m"},
            "remot\u0065Endpoint":{"port":1}}])",
       {{.RemoteEndpoint = {.Port = 1},
         .Tags = {.MvcControllerClass = "C", .MvcControllerMethod = "m"}}}},
      {"key without a colon", R"([{"kind""SERVER"}])", kUntouched, Kind::kSyntax,
       "invalid character '\"' after object key"},
      {"text ends inside a key", R"([{"kind":"SERVER","mvc.controller)", kUntouched, Kind::kSyntax,
       "unexpected end of JSON input"},
      {"text ends after a key's closing quote", R"([{"kind":"SERVER","name")", kUntouched,
       Kind::kSyntax, "unexpected end of JSON input"},

      // Field values.
      {"null leaves any field as it was",
       R"([{"kind":"SERVER","kind":null,"duration":7,"duration":null,"shared":true,"shared":null,
            "localEndpoint":{"ipv4":null},"remoteEndpoint":null,"tags":null,"name":null}])",
       {{.Kind = "SERVER", .Duration = 7, .Shared = true}}},
      {"quoted duration",
       R"([{"kind":"SERVER","duration":"15","name":"n"},{"duration":3}])",
       {{.Kind = "SERVER", .Name = "n"}, {.Duration = 3}},
       Kind::kType,
       "json: cannot unmarshal string into field TraceMsg.duration of type int64"},
      {"fractional duration",
       R"([{"kind":"SERVER","duration":1.5,"name":"n"}])",
       {{.Kind = "SERVER", .Name = "n"}},
       Kind::kType,
       "json: cannot unmarshal number 1.5 into field TraceMsg.duration of type int64"},
      {"a type error keeps the field's earlier value",
       R"([{"duration":5,"duration":1e2}])",
       {{.Duration = 5}},
       Kind::kType,
       "json: cannot unmarshal number 1e2 into field TraceMsg.duration of type int64"},
      {"the first type error is returned",
       R"([{"timestamp":true,"duration":"x"},{"name":5}])",
       {{}, {}},
       Kind::kType,
       "json: cannot unmarshal bool into field TraceMsg.timestamp of type int64"},
      {"folded key reports the field's own key",
       R"([{"DURATION":"x"}])",
       {TraceMsg{}},
       Kind::kType,
       "json: cannot unmarshal string into field TraceMsg.duration of type int64"},
      {"number for a text field",
       R"([{"name":12,"kind":"SERVER"}])",
       {{.Kind = "SERVER"}},
       Kind::kType,
       "json: cannot unmarshal number into field TraceMsg.name of type string"},
      {"object for a text field",
       R"([{"traceId":{"a":[1]},"id":"i"}])",
       {{.Id = "i"}},
       Kind::kType,
       "json: cannot unmarshal object into field TraceMsg.traceId of type string"},
      {"string for a boolean",
       R"([{"shared":"true"}])",
       {TraceMsg{}},
       Kind::kType,
       "json: cannot unmarshal string into field TraceMsg.shared of type bool"},
      {"number for a boolean",
       R"([{"shared":1}])",
       {TraceMsg{}},
       Kind::kType,
       "json: cannot unmarshal number into field TraceMsg.shared of type bool"},
      {"string for a record",
       R"([{"localEndpoint":"order","name":"n"}])",
       {{.Name = "n"}},
       Kind::kType,
       "json: cannot unmarshal string into field TraceMsg.localEndpoint of type localEndpoint"},
      {"array for a record",
       R"([{"tags":[{"http.path":"/p"}]}])",
       {TraceMsg{}},
       Kind::kType,
       "json: cannot unmarshal array into field TraceMsg.tags of type tags"},
      {"wrong type inside a sub-record",
       R"([{"localEndpoint":{"serviceName":5,"ipv4":"1.2.3.4"}}])",
       {{.LocalEndpoint = {.Ipv4 = "1.2.3.4"}}},
       Kind::kType,
       "json: cannot unmarshal number into field TraceMsg.localEndpoint.serviceName of type "
       "string"},
      {"port out of range",
       R"([{"remoteEndpoint":{"port":65536000000000000000,"ipv4":"h"}}])",
       {{.RemoteEndpoint = {.Ipv4 = "h"}}},
       Kind::kType,
       "json: cannot unmarshal number 65536000000000000000 into field "
       "TraceMsg.remoteEndpoint.port of type int64"},

      // Integers.
      {"integer range and forms",
       R"([{"timestamp":9223372036854775807,"duration":-9223372036854775808},
           {"timestamp":-0,"duration":0,"remoteEndpoint":{"port":-1}}])",
       {{.Timestamp = INT64_MAX, .Duration = INT64_MIN}, {.RemoteEndpoint = {.Port = -1}}}},
      {"just above the int64 range",
       R"([{"duration":9223372036854775808}])",
       {TraceMsg{}},
       Kind::kType,
       "json: cannot unmarshal number 9223372036854775808 into field TraceMsg.duration of type "
       "int64"},
      {"just below the int64 range",
       R"([{"timestamp":-9223372036854775809}])",
       {TraceMsg{}},
       Kind::kType,
       "json: cannot unmarshal number -9223372036854775809 into field TraceMsg.timestamp of type "
       "int64"},
      {"whole number with a fraction",
       R"([{"duration":1.0}])",
       {TraceMsg{}},
       Kind::kType,
       "json: cannot unmarshal number 1.0 into field TraceMsg.duration of type int64"},
      {"numbers no field can hold are well-formed",
       R"([{"x":1e999999,"y":-123456789e-99999}])",
       {TraceMsg{}}},

      // Text.
      {"escapes",
       R"([{"name":"a\"b\\c\/d\b\f\n\r\t\u0041\u00e9"}])",
       {{.Name = "a\"b\\c/d\b\f\n\r\tA\xC3\xA9"}}},
      {"escaped NUL", R"([{"name":"A\u0000B"}])", {{.Name = "A\0B"sv}}},
      {"surrogate pair", R"([{"name":"\uD83D\uDE00"}])", {{.Name = "\xF0\x9F\x98\x80"}}},
      {"lone surrogates",
       R"([{"name":"\uD83Dx\uDE00","id":"\uD800\uD800\uDC00"}])",
       {{.Id = "\xEF\xBF\xBD\xF0\x90\x80\x80", .Name = "\xEF\xBF\xBDx\xEF\xBF\xBD"}}},
      {"invalid UTF-8, one U+FFFD per byte",
       "[{\"name\":\"a\xFF"
       "b\",\"kind\":\"\xED\xA0\x80\",\"id\":\"\xE6\x97\"}]",
       {{.Id = "\xEF\xBF\xBD\xEF\xBF\xBD",
         .Kind = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         .Name = "a\xEF\xBF\xBD"
                 "b"}}},
      {"valid UTF-8 is kept",
       "[{\"name\":\"\xE6\x97\xA5\xE6\x9C\xAC caf\xC3\xA9\"}]",
       {{.Name = "\xE6\x97\xA5\xE6\x9C\xAC caf\xC3\xA9"}}},
  };
}

TEST(DecodeSpansTest, Rules) {
  for (const RuleCase& c : RuleCases()) {
    SCOPED_TRACE(c.name);
    SpanList list(3);
    const std::optional<DecodeError> error = DecodeSpans(c.msg, list);
    EXPECT_EQ(list.spans, c.spans);
    if (c.error_kind) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind, *c.error_kind);
      EXPECT_EQ(error->text, c.error_text);
    } else {
      EXPECT_FALSE(error.has_value()) << error->text;
    }
  }
}

TEST(DecodeSpansTest, DeepNestingIsBoundedNotFatal) {
  struct DepthCase {
    int extra_levels;  // nested arrays under an unknown key of a span, itself at depth 2
    std::optional<Kind> error_kind;
  };
  const DepthCase cases[] = {
      {kMaxDepth - 2, std::nullopt}, {kMaxDepth - 1, Kind::kSyntax}, {1000000, Kind::kSyntax}};
  for (const DepthCase& c : cases) {
    std::string msg = R"([{"kind":"SERVER","deep":)";
    msg.append(c.extra_levels, '[');
    msg.append(c.extra_levels, ']');
    msg.append("}]");
    SpanList list(3);
    const std::optional<DecodeError> error = DecodeSpans(msg, list);
    if (c.error_kind) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->text, "invalid character '[' exceeded max depth");
      EXPECT_EQ(list.spans, kUntouched);
    } else {
      EXPECT_FALSE(error.has_value()) << error->text;
      EXPECT_EQ(list.spans, std::vector<TraceMsg>{{.Kind = "SERVER"}});
    }
  }
}

// Plain text is a view into the message; text that had to be decoded lives in the list, and
// survives moving the list.
TEST(DecodeSpansTest, TextViewsTheMessageOrTheList) {
  const std::string msg = R"([{"name":"plain","kind":"SER\u0056ER","id":"\u00e9"}])";
  SpanList list(3);
  ASSERT_FALSE(DecodeSpans(msg, list).has_value());
  const auto in_msg = [&](std::string_view s) {
    return s.data() >= msg.data() && s.data() + s.size() <= msg.data() + msg.size();
  };
  EXPECT_TRUE(in_msg(list.spans[0].Name));
  EXPECT_FALSE(in_msg(list.spans[0].Kind));
  SpanList moved = std::move(list);
  EXPECT_EQ(moved.spans[0].Kind, "SERVER");
  EXPECT_EQ(moved.spans[0].Id, "\xC3\xA9");
  EXPECT_EQ(moved.text.size(), 2u);
}

// A syntax error leaves a list that already held decoded spans exactly as it was, including
// the storage its text views; a later successful decode replaces both.
TEST(DecodeSpansTest, SyntaxErrorLeavesAFilledListAlone) {
  const std::string first = R"([{"name":"\u0041B"},{"kind":"SERVER"}])";
  SpanList list(3);
  ASSERT_FALSE(DecodeSpans(first, list).has_value());
  const std::vector<TraceMsg> before = list.spans;
  ASSERT_EQ(list.text.size(), 1u);

  const std::optional<DecodeError> error =
      DecodeSpans(R"([{"name":"\u0043D","kind":"x"},{"name":"\u0045F"} oops])", list);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, Kind::kSyntax);
  EXPECT_EQ(list.spans, before);
  EXPECT_EQ(list.text.size(), 1u);
  EXPECT_EQ(list.spans[0].Name, "AB");

  ASSERT_TRUE(DecodeSpans(R"({"name":"\u0043D"})", list).has_value());  // wrong top level
  EXPECT_EQ(list.spans, before);

  ASSERT_FALSE(DecodeSpans(R"([{"name":"\u0047H"}])", list).has_value());
  EXPECT_EQ(list.spans, std::vector<TraceMsg>{{.Name = "GH"}});
  EXPECT_EQ(list.text.size(), 1u);
}

}  // namespace
}  // namespace service
