// Decoding rules for span messages: one table of messages with the spans and the error each
// must give, plus the contracts on where decoded text lives; a decoder and a list reused
// message after message must give what a fresh list gives, whatever key order it has learned;
// and the path tags a configured decoder captures.

#include "service/span_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/scan.hpp"
#include "service/trace_msg.hpp"
#include "span_printing.hpp"

namespace service {
namespace {

using Kind = DecodeError::Kind;
using namespace std::string_view_literals;

// What a list made as SpanList(3) holds before any decode. The rule rows use it as the expected
// result of every syntax error and of every wrong top-level value, so that "left alone" can be
// told apart from "emptied", which is what "[]" and "null" give.
const std::vector<TraceMsg> kUntouched(3);

// One row of the rule table. The spans are compared on failure too: a type error inside the array
// still leaves decoded spans behind, so those rows list what survives next to the error, while
// rows with a syntax error list kUntouched.
struct RuleCase {
  std::string_view name;
  std::string_view msg;
  // Fields a row leaves out are zero and are compared as well, so a value stored in the wrong
  // field fails the row.
  std::vector<TraceMsg> spans;
  // No kind means the decode must succeed; error_text is then not looked at.
  std::optional<Kind> error_kind = std::nullopt;
  std::string_view error_text = "";
};

// Builds the table anew on each call, so a caller may reorder its copy. The rows separate two
// kinds of type error. A top level that is no array stops the decode and leaves the list alone. A
// bad element or field is skipped, the rest is still decoded and the first such error is reported:
// [{"duration":5,"duration":1e2}] gives a span with duration 5 plus an error about 1e2. A syntax
// error anywhere outranks both, even when it comes later in the text.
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

// Runs each row through the one-shot DecodeSpans with a list of its own, so no row can depend on
// another. ReusedDecoderFollowsTheRules runs the same table with shared state.
TEST(DecodeSpansTest, Rules) {
  for (const RuleCase& c : RuleCases()) {
    SCOPED_TRACE(c.name);
    // Starting with three spans makes both outcomes visible: a success must drop them, as "[]"
    // does by leaving none, and a failure of the whole message must leave all three.
    SpanList list(3);
    const std::optional<DecodeError> error = DecodeSpans(c.msg, list);
    EXPECT_EQ(list.spans, c.spans);
    if (c.error_kind) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind, *c.error_kind);
      EXPECT_EQ(error->text, c.error_text);
    } else {
      // The text after << is evaluated only when the check fails, that is when there is an error,
      // so an empty optional is not dereferenced here.
      EXPECT_FALSE(error.has_value()) << error->text;
    }
  }
}

// Checks the nesting limit from both sides and then far past it. The value sits under a key no
// field has, so it is the skipping of unknown values that must count depth; a million levels would
// exhaust the stack of a skipper that recursed without a bound.
TEST(DecodeSpansTest, DeepNestingIsBoundedNotFatal) {
  struct DepthCase {
    int extra_levels;  // nested arrays under an unknown key of a span, itself at depth 2
    std::optional<Kind> error_kind;
  };
  // The outer array and the span are levels 1 and 2, so kMaxDepth - 2 further arrays reach the
  // limit exactly and pass, and one more is refused.
  const DepthCase cases[] = {
      {kMaxDepth - 2, std::nullopt}, {kMaxDepth - 1, Kind::kSyntax}, {1000000, Kind::kSyntax}};
  for (const DepthCase& c : cases) {
    std::string msg = R"([{"kind":"SERVER","deep":)";
    // The brackets are balanced, so the text is well-formed JSON and depth is the only thing that
    // can make it fail.
    msg.append(c.extra_levels, '[');
    msg.append(c.extra_levels, ']');
    msg.append("}]");
    SpanList list(3);
    const std::optional<DecodeError> error = DecodeSpans(msg, list);
    if (c.error_kind) {
      ASSERT_TRUE(error.has_value());
      // Both failing depths give this same text, as decoding stops at the first bracket past the
      // limit, however many follow.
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
  // The name has no escape and can stay a view. The escape in the kind is the letter V, so the
  // decoded text SERVER appears nowhere in the message and needs storage of its own, as does the
  // two-byte text of the id.
  const std::string msg = R"([{"name":"plain","kind":"SER\u0056ER","id":"\u00e9"}])";
  SpanList list(3);
  ASSERT_FALSE(DecodeSpans(msg, list).has_value());
  // Compares addresses, not content: true when the whole text lies within the buffer of msg. That
  // buffer has to outlive the list for such views to stay readable.
  const auto in_msg = [&](std::string_view s) {
    return s.data() >= msg.data() && s.data() + s.size() <= msg.data() + msg.size();
  };
  EXPECT_TRUE(in_msg(list.spans[0].Name));
  EXPECT_FALSE(in_msg(list.spans[0].Kind));
  // The views in the spans are carried over as they are, so the decoded bytes must keep their
  // address when the list is moved. Short texts are the hard case, since a std::string commonly
  // keeps them inside the object itself and not on the heap.
  SpanList moved = std::move(list);
  EXPECT_EQ(moved.spans[0].Kind, "SERVER");
  EXPECT_EQ(moved.spans[0].Id, "\xC3\xA9");
  // One entry for each decoded text, the kind and the id; the plain name adds none.
  EXPECT_EQ(moved.text.size(), 2u);
}

// A syntax error leaves a list that already held decoded spans exactly as it was, including
// the storage its text views; a later successful decode replaces both.
TEST(DecodeSpansTest, SyntaxErrorLeavesAFilledListAlone) {
  // Kept in a variable because the kind of the second span is a view into it, and the list is read
  // again after later decodes have failed.
  const std::string first = R"([{"name":"\u0041B"},{"kind":"SERVER"}])";
  SpanList list(3);
  ASSERT_FALSE(DecodeSpans(first, list).has_value());
  // Copies the spans but not the bytes they view. If a failed decode overwrote the list's text,
  // this copy would change along with the list and still compare equal, which is why the name is
  // also checked against a literal further down.
  const std::vector<TraceMsg> before = list.spans;
  ASSERT_EQ(list.text.size(), 1u);

  // Both spans here are complete and hold an escaped name by the time the stray word is met, so
  // the decoder has already had to put CD and EF somewhere. Neither may show up in the list.
  const std::optional<DecodeError> error =
      DecodeSpans(R"([{"name":"\u0043D","kind":"x"},{"name":"\u0045F"} oops])", list);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, Kind::kSyntax);
  EXPECT_EQ(list.spans, before);
  EXPECT_EQ(list.text.size(), 1u);
  EXPECT_EQ(list.spans[0].Name, "AB");

  // This is a type error, not a syntax error, but a wrong top level must leave the list alone in
  // the same way.
  ASSERT_TRUE(DecodeSpans(R"({"name":"\u0043D"})", list).has_value());  // wrong top level
  EXPECT_EQ(list.spans, before);

  ASSERT_FALSE(DecodeSpans(R"([{"name":"\u0047H"}])", list).has_value());
  EXPECT_EQ(list.spans, std::vector<TraceMsg>{{.Name = "GH"}});
  // The size stays 1 because the old AB is dropped: a decode that appended its text to what was
  // there would give 2 and grow with each message.
  EXPECT_EQ(list.text.size(), 1u);
}

// Messages in the key order of Zipkin's writers, with keys no field holds among them, to teach
// a decoder its guesses.
constexpr std::string_view kTraining[] = {
    R"([{"traceId":"5af7183fb1d4cf5f","parentId":"ab","id":"6b221d5bc9e6496c","kind":"SERVER",)"
    R"("name":"get","timestamp":1565874436212000,"duration":207000,"localEndpoint":)"
    R"({"serviceName":"order","ipv4":"10.0.0.1"},"remoteEndpoint":{"ipv4":"10.0.0.2",)"
    R"("port":52123},"annotations":[{"timestamp":1,"value":"sr"}],"tags":{"http.method":"GET",)"
    R"("http.path":"/api","http.status_code":"200","http.route":"/api","mvc.controller.class":)"
    R"("C","mvc.controller.method":"m"},"shared":true},{"traceId":"5af7183fb1d4cf5f","id":"x",)"
    R"("kind":"CLIENT","name":"n","timestamp":1,"duration":2}])",
    R"([{"traceId":"t","id":"i","kind":"SERVER","name":"n","tags":{"http.method":"GET"}}])",
};

// Only the decoder keeps anything from this: the list is local and the results are ignored. Tests
// call it to put a decoder into a known state before the message they care about.
void Train(SpanDecoder& decoder) {
  SpanList list;
  for (const std::string_view msg : kTraining) (void)decoder.Decode(msg, list);
}

// A copy of a text in a buffer of exactly its size, so that the address sanitizer sees a read
// past its end (a std::string has a NUL there).
class ExactText {
 public:
  // Copies the text, so the source may go away. An empty text gives a zero-length array with a
  // non-null address, on which any read at all is out of bounds.
  explicit ExactText(std::string_view text)
      : bytes_(std::make_unique<char[]>(text.size())), size_(text.size()) {
    std::copy(text.begin(), text.end(), bytes_.get());
  }
  // Implicit, so that an ExactText can be handed straight to Decode. The view, and the spans
  // decoded from it, are good only as long as this object lives.
  operator std::string_view() const { return {bytes_.get(), size_}; }  // NOLINT: a text

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_;
};

// A guess is tried only where the text goes on for the length of a key pattern after the
// separator: white space after the value makes every key of a short message a place for one,
// and changes nothing else.
std::string Padded(std::string_view msg) {
  // White space after a complete top-level value is allowed, so a good message stays good. A text
  // cut off inside a string behaves differently: the spaces become part of the string, which still
  // lacks its closing quote.
  return std::string(msg).append(platform::json::KeyPattern::kReach + 8, ' ');
}

// The whole rule table through one decoder and one list, after it has learned Zipkin's key
// order, and again after it has learned from every case, each message as it is and with white
// space after it (where the error text is the one a fresh decoder gives, as a text that ends
// inside a literal is told apart from one that goes on with white space): neither the list's
// last content nor the guesses may show in a result.
TEST(SpanDecoderTest, ReusedDecoderFollowsTheRules) {
  // The decoder and the list live through all four rounds, so each case meets whatever the earlier
  // ones left in both.
  SpanDecoder decoder;
  SpanList list;
  std::vector<RuleCase> cases = RuleCases();
  // Even rounds use the messages as they are, odd ones pad them. The order is reversed after each
  // padded round, so rounds 2 and 3 run the table backwards and each case then follows a different
  // neighbour than in rounds 0 and 1.
  for (int round = 0; round < 4; ++round) {
    const bool padded = round % 2 == 1;
    for (const RuleCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (padded ? ", padded" : ""));
      // In the first round each case starts from guesses freshly taught with Zipkin's order. Later
      // rounds leave out the training, so the guesses come from the cases that ran before.
      if (round == 0) Train(decoder);
      const std::string msg = padded ? Padded(c.msg) : std::string(c.msg);
      // Has to live until the spans are compared, as plain text in them views this buffer. Once
      // the iteration ends those views dangle, so nothing may read the list again before the next
      // Decode has replaced its content.
      const ExactText exact(msg);
      const DecodeError* error = decoder.Decode(exact, list);
      // Holds for failures too, and asks more than DecodeSpans does. The list still has the spans
      // of the case before, yet a syntax error or a wrong top level must give kUntouched, three
      // zero spans. A decoder used this way resets the list on such a failure, where DecodeSpans
      // leaves it as it was.
      EXPECT_EQ(list.spans, c.spans);
      if (c.error_kind) {
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->kind, *c.error_kind);
        // Padding can change the wording of an error, so the table's text holds for the plain
        // message only; for a padded one the text comes from a one-shot decode of the very same
        // bytes.
        SpanList fresh(3);
        EXPECT_EQ(error->text, padded ? DecodeSpans(msg, fresh)->text : c.error_text);
      } else {
        EXPECT_EQ(error, nullptr) << error->text;
      }
    }
    if (padded) std::reverse(cases.begin(), cases.end());
  }
}

// Decodes `msg` into a fresh list with a fresh decoder, for comparison.
struct Fresh {
  // Runs the decode in the constructor, after all members exist. The error is copied out of the
  // pointer that Decode returns, so that it can be compared after other decodes. The list may view
  // msg, which must therefore outlive this object; a temporary Fresh passed as an argument lives
  // until the call returns.
  Fresh(std::string_view msg, const SpanDecoderOptions& options) : decoder(options) {
    if (const DecodeError* e = decoder.Decode(msg, list)) error = *e;
  }
  SpanDecoder decoder;
  SpanList list;
  std::optional<DecodeError> error;
};

// Compares all that a caller can see: spans, number of stored texts, error and captured path tags.
void ExpectSameAsFresh(const SpanList& list, const DecodeError* error, const Fresh& fresh) {
  EXPECT_EQ(list.spans, fresh.list.spans);
  // Equal spans do not show leftovers. A reused list that kept the texts of earlier messages would
  // have correct spans but a larger count here.
  EXPECT_EQ(list.text.size(), fresh.list.text.size());
  // A fatal check in a helper returns from the helper alone: the path tags of this message are
  // then not compared, and the calling test goes on with its next message.
  ASSERT_EQ(error != nullptr, fresh.error.has_value()) << (error ? error->text : "");
  if (error != nullptr) {
    EXPECT_EQ(error->kind, fresh.error->kind);
    EXPECT_EQ(error->text, fresh.error->text);
  }
  for (size_t i = 0; i < list.spans.size(); ++i) {
    // Each span has its row of values, also a null element or a span without tags. With no path
    // tags configured the rows are empty, and the comparison still shows that nothing was
    // captured.
    const PathTagValues got = list.PathTags(i), want = fresh.list.PathTags(i);
    EXPECT_EQ(std::vector(got.listed.begin(), got.listed.end()),
              std::vector(want.listed.begin(), want.listed.end()))
        << "span " << i;
    EXPECT_EQ(got.request_method, want.request_method) << "span " << i;
  }
}

// One list reused for a run of messages that grow, shrink, fail and recover: after each, the
// list, the error and the captured tags are those of a fresh list and a fresh decoder, forwards
// and backwards through the run, with and without path tags.
TEST(SpanDecoderTest, ReusedListMatchesAFreshOne) {
  // One text of 2000 repeats. Each repeat takes 7 bytes in the message and 3 once decoded, so the
  // list must hold a single text of 6000 bytes, between messages that need little or no storage.
  std::string long_escaped = R"([{"name":")";
  for (int i = 0; i < 2000; ++i) long_escaped += R"(\u00e9x)";
  long_escaped += R"("}])";
  // Twenty spans, each with tags, so that the spans and the rows of path tags first grow well past
  // what the neighbouring messages need and then shrink again.
  std::string twenty_spans = "[";
  for (int i = 0; i < 20; ++i) {
    twenty_spans += (i > 0 ? "," : "") + std::string(R"({"kind":"SERVER","name":"n)") +
                    std::to_string(i) + R"(","tags":{"http.route":"/r)" + std::to_string(i) +
                    R"(","http.request.method":"GET"}})";
  }
  twenty_spans += "]";
  const std::vector<std::string> run = {
      "[]",
      std::string(kTraining[0]),
      twenty_spans,
      R"([{"name":"\u0041B","tags":{"url.path":"/p\u00e9","HTTP.ROUTE":"/R"}},null,{"id":"i"}])",
      R"([{"kind":"SERVER","duration":"15","tags":{"http.target":"/t?q=1"}}])",
      R"([{"kind":"SERVER","name":"x"} oops])",
      long_escaped,
      R"({"kind":"SERVER"})",
      R"([{"Kind":"SERVER","TAGS":{"Http.Request.Method":"POST","URL.PATH":"/u"}}])",
      "null",
      R"([{"tags":{"http.route":5,"http.path":"/p"}},1,{"tags":null}])",
      "",
      std::string(kTraining[1]),
  };
  const SpanDecoderOptions configurations[] = {
      {}, {.path_tags = {"http.path", "http.route", "url.path", "http.target"}}};
  for (const SpanDecoderOptions& options : configurations) {
    // Shared by both directions, so the backward pass starts with all that the forward pass has
    // taught and stored.
    SpanDecoder decoder(options);
    SpanList list;
    for (const bool backwards : {false, true}) {
      // Each message comes twice in a row, plain for even n and padded for odd n, and n / 2 picks
      // it. With 13 messages n runs from 0 to 25: n = 5 is message 2 padded going forwards and
      // message 10 padded going backwards.
      for (size_t n = 0; n < 2 * run.size(); ++n) {
        const std::string& text = run[backwards ? run.size() - 1 - n / 2 : n / 2];
        const std::string msg = n % 2 == 0 ? text : Padded(text);
        SCOPED_TRACE(testing::Message() << options.path_tags.size() << " path tags, " << msg);
        const DecodeError* error = decoder.Decode(msg, list);
        ExpectSameAsFresh(list, error, Fresh(msg, options));
      }
    }
  }
}

// Keys that a learned guess nearly matches, at the places where guesses are tried (an object's
// first key, after a comma), and texts that end or fail right after a guessed key: each must
// decode as without guesses.
TEST(SpanDecoderTest, GuessesNeverChangeAResult) {
  // After traceId the training messages go on with parentId or id, so these keys resemble what the
  // decoder expects. The key parentIdd, for one, agrees with parentId for all eight letters and
  // differs only where the closing quote would be. Other messages have the expected key but a
  // space before its colon, a value of the wrong type, or an end of text right after it.
  const std::string_view messages[] = {
      R"([{"traceId":"a","parentId ":"b","id":"c"}])",
      R"([{"traceId":"a","parentI":"b","id":"c"}])",
      R"([{"traceId":"a","parentIdd":"b","id":"c"}])",
      R"([{"traceId":"a","ParentId":"b","id":"c"}])",
      R"([{"traceId":"a","parent\u0049d":"b","id":"c"}])",
      R"([{"traceId":"a", "parentId":"b","id":"c"}])",
      R"([{"traceId":"a","parentId" :"b","id":"c"}])",
      R"([{"traceId":"a","parentId":"b","parentId":"B","parentId":null}])",
      R"([{"traceId":"a","parentId":5,"id":"c","kind":"SERVER","name":"n","timestamp":1}])",
      R"([{ "traceId":"a"},{"traceId" : "b"}])",
      R"([{"traceId":"a","localEndpoint":{"serviceName":"s","ipv4":"i","serviceName":"t"}}])",
      R"([{"localEndpoint":{"serviceName":"s"},"localEndpoint":"x","remoteEndpoint":[]}])",
      R"([{"tags":{"http.method":"GET","http.path":{"x":1},"mvc.controller.class":"c"}}])",
      R"([{"traceId":)",
      R"([{"traceId":"5af7183fb1d4cf5f","parentId":"ab","tags":{"http.method":)",
      R"([{"traceId":"5af7183fb1d4cf5f","parentId":"ab","id":"6b221d5bc9e6496c","kind":)",
      R"([{"traceId":"5af7183fb1d4cf5f","parentId":"ab","id":"6b221d5bc9e6496c","kind":"S")",
      R"([{"traceId":"5af7183fb1d4cf5f","parentId":"ab","id":"6b221d5bc9e6496c","kind":"S"}])",
      R"([{"traceId":"5af7183fb1d4cf5f","parentId":"ab","id":"6b221d5bc9e6496c","kind":"S"},])",
      R"([{"traceId":"5af7183fb1d4cf5f","parentId":"ab","id":"6b221d5bc9e6496c"x,"kind":"S"}])",
      R"([{"traceId":"5af7183fb1d4cf5f","parentId":"ab","id":"6b221d5bc9e6496c",,"kind":"S"}])",
      R"([{"traceId":"5af7183fb1d4cf5f","parentId":"ab","tags":{"http.method":"GET","http.path")",
  };
  // The second configuration lists a tag that the training messages contain, so capturing it and
  // guessing keys are also tested together.
  const SpanDecoderOptions configurations[] = {{}, {.path_tags = {"http.route"}}};
  for (const SpanDecoderOptions& options : configurations) {
    for (const std::string_view text : messages) {
      for (const std::string& msg : {std::string(text), Padded(text)}) {
        SCOPED_TRACE(msg);
        // New for each message, so that each starts from the same training and a failure does not
        // depend on the messages before it.
        SpanDecoder decoder(options);
        Train(decoder);
        SpanList list;
        // Here the exact buffer matters most: many of these texts end where a guess would want to
        // read on, and a comparison that ran past the end would be reported by the address
        // sanitizer.
        const ExactText exact(msg);
        const DecodeError* error = decoder.Decode(exact, list);
        ExpectSameAsFresh(list, error, Fresh(msg, options));
        // And with what a decoder that has just seen this very message learned.
        error = decoder.Decode(exact, list);
        // The second decode starts from guesses this message itself has just taught, possibly
        // wrong ones such as a misspelt key or an order cut short by an error. The result must
        // still be the same.
        ExpectSameAsFresh(list, error, Fresh(msg, options));
      }
    }
  }
}

// The depth limit counts the containers open at a place, also when guesses open and close them.
TEST(SpanDecoderTest, DeepNestingAfterGuessedKeys) {
  SpanDecoder decoder;
  Train(decoder);
  // The unknown key is inside the tags, so three containers are already open: the array, the span
  // and its tags. With kMaxDepth - 3 more the limit is reached exactly, and with kMaxDepth - 2 it
  // is passed by one.
  for (const int extra_levels : {kMaxDepth - 3, kMaxDepth - 2}) {
    // Spans whose records are entered and left through guesses, then one whose every container
    // up to its tags is entered through a guess.
    std::string msg = "[";
    // Strips the outer brackets of the first training message, leaving its two spans, and adds
    // them three times, each time with a comma. If leaving a record through a guess failed to
    // lower the depth, these six spans would push the count up and the message at the limit would
    // be refused.
    for (int i = 0; i < 3; ++i) msg.append(kTraining[0].substr(1, kTraining[0].size() - 2)) += ",";
    msg += R"({"traceId":"a","parentId":"b","id":"c","kind":"SERVER","tags":{"x":)";
    msg.append(extra_levels, '[');
    msg.append(extra_levels, ']');
    msg.append("}}]");
    SpanList list;
    const DecodeError* error = decoder.Decode(msg, list);
    const Fresh fresh(msg, {});
    ExpectSameAsFresh(list, error, fresh);
    // Agreement alone would also hold if both decoders were wrong in the same way, so this pins
    // the outcome itself: the smaller depth decodes and the larger one fails.
    EXPECT_EQ(fresh.error.has_value(), extra_levels == kMaxDepth - 2);
  }
}

// Like RuleCase, but for captured tags. Only the error's text is compared, and an empty text
// stands for success.
struct PathTagsCase {
  std::string_view name;
  std::vector<std::string> path_tags;
  std::string_view msg;
  // Within a span the values follow the order of path_tags, with an empty text for a tag that is
  // absent, null or of the wrong type.
  std::vector<std::vector<std::string_view>> listed;  // per span
  // Comes from the tag http.request.method, which is captured whether or not path_tags lists it.
  std::vector<std::string_view> request_method;       // per span
  std::string_view error_text = "";
};

// The rows fix how keys meet the configured names. With http.route and HTTP.ROUTE both listed, the
// key HTTP.ROUTE fills the second alone, as it matches exactly, while Http.Route matches neither
// exactly and fills both. When a tag is repeated the later value wins, but a later null changes
// nothing: http.target stays "/6".
std::vector<PathTagsCase> PathTagsCases() {
  const std::vector<std::string> kUsual = {"http.path", "http.route", "url.path", "http.target"};
  return {
      {"an OpenTelemetry server span",
       kUsual,
       R"([{"kind":"SERVER","name":"GET","tags":{"http.request.method":"GET",)"
       R"("http.route":"/orders/{id}","url.path":"/orders/7","server.address":"h"}}])",
       {{"", "/orders/{id}", "/orders/7", ""}},
       {"GET"}},
      {"http.path is listed: the fixed tag and the listed one",
       kUsual,
       R"([{"tags":{"http.path":"/p","http.target":"/t?x"}}])",
       {{"/p", "", "", "/t?x"}},
       {""}},
      {"spans, null elements and spans without tags each have their row",
       kUsual,
       R"([{"tags":{"url.path":"/a"}},null,{"name":"n"},7,{"tags":{"url.path":"/b"}}])",
       {{"", "", "/a", ""},
        {"", "", "", ""},
        {"", "", "", ""},
        {"", "", "", ""},
        {"", "", "/b", ""}},
       {"", "", "", "", ""},
       "json: cannot unmarshal number into value of type TraceMsg"},
      {"case folding, later keys win",
       kUsual,
       R"([{"tags":{"HTTP.ROUTE":"/1","http.route":"/2","Url.Path":"/3","url.path":"/4",)"
       R"("URL.PATH":"/5","HTTP.REQUEST.METHOD":"put","http.target":"/6","http.target":null}}])",
       {{"", "/2", "/5", "/6"}},
       {"put"}},
      {"Kelvin sign folds onto k",
       {"kind.tag"},
       "[{\"tags\":{\"\xE2\x84\xAAind.tag\":\"v\"}}]",
       {{"v"}},
       {""}},
      {"an exact name wins over a folded one",
       {"http.route", "HTTP.ROUTE"},
       R"([{"tags":{"HTTP.ROUTE":"/exact"}},{"tags":{"Http.Route":"/folded"}}])",
       {{"", "/exact"}, {"/folded", "/folded"}},
       {"", ""}},
      {"a name listed twice fills both",
       {"url.path", "url.path"},
       R"([{"tags":{"url.path":"/u"}}])",
       {{"/u", "/u"}},
       {""}},
      {"escaped values are decoded",
       kUsual,
       R"([{"tags":{"http.route":"/caf\u00e9","http.request.method":"\u0047ET"}}])",
       {{"", "/caf\xC3\xA9", "", ""}},
       {"GET"}},
      {"a listed tag that is not text is a type error",
       kUsual,
       R"([{"tags":{"url.path":"/ok","http.route":7,"http.request.method":["GET"]}}])",
       {{"", "", "/ok", ""}},
       {""},
       "json: cannot unmarshal number into field TraceMsg.tags.http.route of type string"},
      {"http.request.method listed too",
       {"http.request.method"},
       R"([{"tags":{"http.request.method":"GET"}}])",
       {{"GET"}},
       {"GET"}},
      {"tags under another record are no tags",
       kUsual,
       R"([{"localEndpoint":{"http.route":"/no"},"http.route":"/no","tags":{"x":{"url.path":"/no"}}}])",
       {{"", "", "", ""}},
       {""}},
  };
}

TEST(SpanDecoderTest, CapturesPathTags) {
  for (const PathTagsCase& c : PathTagsCases()) {
    SCOPED_TRACE(c.name);
    // An untrained decoder gets the plain message; a trained one gets it padded, so that guesses
    // can be tried even near its end. Both must capture the same values.
    for (const bool trained : {false, true}) {
      SpanDecoder decoder({.path_tags = c.path_tags});
      if (trained) Train(decoder);
      SpanList list;
      const std::string msg = trained ? Padded(c.msg) : std::string(c.msg);
      const DecodeError* error = decoder.Decode(msg, list);
      EXPECT_EQ(error != nullptr ? error->text : "", c.error_text);
      // Fatal, because the loop below uses the index of each span to look into the expected rows.
      ASSERT_EQ(list.spans.size(), c.listed.size());
      for (size_t i = 0; i < list.spans.size(); ++i) {
        const PathTagValues values = list.PathTags(i);
        EXPECT_EQ(std::vector(values.listed.begin(), values.listed.end()), c.listed[i])
            << "span " << i;
        EXPECT_EQ(values.request_method, c.request_method[i]) << "span " << i;
      }
      // The fixed fields decode as without path tags.
      SpanList plain(3);
      (void)DecodeSpans(msg, plain);
      // The result of the plain decode is ignored on purpose, as the two may differ in it:
      // {"http.route":7} is a type error when that tag is listed and an unknown key otherwise. The
      // spans must be equal all the same.
      EXPECT_EQ(list.spans, plain.spans);
    }
  }
}

// Shows that http.request.method is not captured by itself: without any configured path tag it
// stays empty, even though the message has it.
TEST(SpanDecoderTest, WithoutPathTagsNothingIsCaptured) {
  SpanDecoder decoder;
  SpanList list;
  ASSERT_EQ(decoder.Decode(R"([{"tags":{"http.route":"/r","http.request.method":"GET"}}])", list),
            nullptr);
  EXPECT_TRUE(list.PathTags(0).listed.empty());
  EXPECT_EQ(list.PathTags(0).request_method, "");
}

// Accepted lists matter as much as refused ones here: no names at all is fine, and so is one name
// repeated up to the limit.
TEST(CheckPathTagsTest, RefusesWhatNoDecoderCanMatch) {
  struct CheckCase {
    std::vector<std::string> names;
    std::string_view error;  // "" when accepted
  };
  // The two rows built from kMaxPathTags sit on either side of the limit. The expected text spells
  // out 16 and 17, so changing the constant makes this test fail until the text is changed with
  // it.
  const CheckCase cases[] = {
      {{}, ""},
      {{"http.path", "http.route", "url.path", "http.target"}, ""},
      {std::vector<std::string>(kMaxPathTags, "a"), ""},
      {std::vector<std::string>(kMaxPathTags + 1, "a"), "at most 16 path tags, not 17"},
      {{"http.route", ""}, "a path tag name is empty"},
      {{"caf\xC3\xA9"}, "path tag name \"caf\xC3\xA9\" is not ASCII"},
  };
  for (const CheckCase& c : cases) {
    const platform::base::MaybeError error = CheckPathTags(c.names);
    // The text is read only when the check has failed; an accepted list is compared as an empty
    // text, which the table uses for "no error".
    EXPECT_EQ(!error.ok() ? error->text : "", c.error);
  }
}

}  // namespace
}  // namespace service
