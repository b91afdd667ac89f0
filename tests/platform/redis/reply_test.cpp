/*
 * Tests how raw RESP bytes become replies and how replies become the shapes callers use. Parse
 * turns a complete byte string into a Reply, which the table-driven tests pass to ToMemberScores
 * or ToArray; those give either the converted value or an error naming what was wrong. The
 * ParseReply tests work on the parser itself: nesting, replies that are not complete yet, and
 * bytes that break the protocol.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "platform/redis/reply.hpp"
#include "platform/redis/reply_reader.hpp"

namespace platform::redis {
namespace {

// ParseReply has three outcomes: an error, success without a value for incomplete bytes, and
// success with a reply. Only the last is accepted here; the others fail the test and give a
// default Reply. The double star goes through the Result and then the optional.
Reply Parse(const std::string& bytes) {
  auto parsed = ParseReply(bytes);
  EXPECT_TRUE(parsed.ok()) << bytes;
  EXPECT_TRUE(parsed.ok() && parsed->has_value()) << bytes;
  return parsed.ok() && parsed->has_value() ? **parsed : Reply{};
}

struct MemberScoresCase {
  std::string name;
  std::string bytes;
  std::optional<MemberScores> want;  // nullopt: an error
  // Looked for anywhere in the error text, and read only when want is empty.
  std::string error_part;
};

void PrintTo(const MemberScoresCase& c, std::ostream* os) { *os << c.name; }

// 40 distinct members, then the first one again with a new score: the hashed look-up.
MemberScoresCase LargeDuplicate() {
  // 41 pairs of member and score, the last one a repeat, make 82 elements.
  std::string bytes = "*82\r\n";
  MemberScores want;
  for (int i = 0; i < 40; ++i) {
    const std::string member = "/m" + std::to_string(i);
    // For i = 12 this adds "$4\r\n/m12\r\n$1\r\n2\r\n". The score's length can stay fixed at 1
    // because i % 10 is a single digit, while the member's length is 3 or 4.
    bytes += "$" + std::to_string(member.size()) + "\r\n" + member + "\r\n$1\r\n" +
             std::to_string(i % 10) + "\r\n";
    want.emplace_back(member, std::to_string(i % 10));
  }
  bytes += "$3\r\n/m0\r\n$2\r\n99\r\n";
  // The repeat changes the score of /m0 from "0" to "99" but adds no entry, so 40 remain and /m0
  // stays first.
  want[0].second = "99";
  return {"LargeDuplicateKeepsFirstPlace", bytes, want, ""};
}

class MemberScoresTest : public testing::TestWithParam<MemberScoresCase> {};

TEST_P(MemberScoresTest, Converts) {
  const MemberScoresCase& c = GetParam();
  base::Result<MemberScores> got = ToMemberScores(Parse(c.bytes));
  if (c.want) {
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, *c.want);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().text.find(c.error_part), std::string::npos) << got.error().text;
  }
}

// Scores are compared as text, so "1.5e+6" keeps its spelling and 9223372036854775807 keeps digits
// that a double would lose. A repeated member keeps its first place with its last score: x 9, y 5,
// x 2 gives x 2, y 5. The binary case passes 20 as its length because the bytes hold a NUL. In the
// failing cases one bad element, or an odd count, rejects the whole reply.
INSTANTIATE_TEST_SUITE_P(
    Replies, MemberScoresTest,
    testing::Values(
        MemberScoresCase{"EmptyArray", "*0\r\n", MemberScores{}, ""},
        MemberScoresCase{
            "KeepsServerOrderAndLiteralScores",
            "*6\r\n$1\r\nb\r\n$19\r\n9223372036854775807\r\n$1\r\na\r\n$6\r\n1.5e+6\r\n"
            "$1\r\nc\r\n$1\r\n1\r\n",
            MemberScores{{"b", "9223372036854775807"}, {"a", "1.5e+6"}, {"c", "1"}}, ""},
        MemberScoresCase{"DuplicateKeepsFirstPlaceAndLaterScore",
                         "*6\r\n$1\r\nx\r\n$1\r\n9\r\n$1\r\ny\r\n$1\r\n5\r\n$1\r\nx\r\n$1\r\n2\r\n",
                         MemberScores{{"x", "2"}, {"y", "5"}}, ""},
        MemberScoresCase{"BinaryMember", std::string("*2\r\n$3\r\na\0b\r\n$1\r\n7\r\n", 20),
                         MemberScores{{std::string("a\0b", 3), "7"}}, ""},
        MemberScoresCase{"ThreeElements", "*3\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n", std::nullopt,
                         "odd"},
        MemberScoresCase{"IntegerScore", "*4\r\n$1\r\na\r\n:1\r\n$1\r\nb\r\n$1\r\n2\r\n",
                         std::nullopt, "integer"},
        MemberScoresCase{"NilMember", "*2\r\n$-1\r\n$1\r\n1\r\n", std::nullopt, "nil"},
        MemberScoresCase{"NullArray", "*-1\r\n", std::nullopt, "nil"},
        MemberScoresCase{"ErrorReply", "-WRONGTYPE Operation against a key\r\n", std::nullopt,
                         "WRONGTYPE Operation against a key"},
        MemberScoresCase{"StatusReply", "+OK\r\n", std::nullopt, "status"}, LargeDuplicate()),
    [](const auto& info) { return info.param.name; });

// elements is read only when ok is true, and error_part only when it is false.
struct ArrayCase {
  std::string name;
  std::string bytes;
  bool ok;
  size_t elements;
  std::string error_part;
};

void PrintTo(const ArrayCase& c, std::ostream* os) { *os << c.name; }

class ArrayTest : public testing::TestWithParam<ArrayCase> {};

TEST_P(ArrayTest, Converts) {
  const ArrayCase& c = GetParam();
  base::Result<std::vector<Reply>> got = ToArray(Parse(c.bytes));
  // Has to stop the test on a mismatch, since the branches below read the value or the error
  // according to c.ok.
  ASSERT_EQ(got.ok(), c.ok);
  if (c.ok) {
    EXPECT_EQ(got->size(), c.elements);
  } else {
    EXPECT_NE(got.error().text.find(c.error_part), std::string::npos) << got.error().text;
  }
}

// "Nested" counts the top level only: the bulk string "0" and the inner array make 2, and the "k"
// inside is not added. Null replies are errors, not empty arrays.
INSTANTIATE_TEST_SUITE_P(Replies, ArrayTest,
                         testing::Values(ArrayCase{"NullBulk", "$-1\r\n", false, 0, "nil"},
                                         ArrayCase{"NullArray", "*-1\r\n", false, 0, "nil"},
                                         ArrayCase{"Integer", ":3\r\n", false, 0, "integer"},
                                         ArrayCase{"Nested", "*2\r\n$1\r\n0\r\n*1\r\n$1\r\nk\r\n",
                                                   true, 2, ""},
                                         ArrayCase{"Error", "-ERR boom\r\n", false, 0, "ERR boom"}),
                         [](const auto& info) { return info.param.name; });

// ToArray accepts a Result, so the outcome of a command can go straight in; an error comes out
// with its text unchanged.
TEST(ArrayTest, PassesAnEarlierErrorThrough) {
  base::Result<std::vector<Reply>> got = ToArray(base::Error{"dial tcp x: refused"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "dial tcp x: refused");
}

TEST(ParseReplyTest, NestedArrayKeepsItsShape) {
  Reply reply = Parse("*2\r\n$2\r\n17\r\n*2\r\n$1\r\na\r\n:5\r\n");
  ASSERT_EQ(reply.kind, Reply::Kind::kArray);
  ASSERT_EQ(reply.elements.size(), 2u);
  // The type byte decides the field: "$2" with 17 stays text, while ":5" below fills integer.
  EXPECT_EQ(reply.elements[0].text, "17");
  ASSERT_EQ(reply.elements[1].kind, Reply::Kind::kArray);
  EXPECT_EQ(reply.elements[1].elements[1].integer, 5);
}

// Each level finishes its nested arrays before its next element: the tree keeps its shape.
TEST(ParseReplyTest, DeeplyNestedArraysKeepTheirShape) {
  // The bytes spell [[[x, nil], y], z]. The nil completes the innermost array, so y belongs to the
  // middle one and z to the outermost.
  Reply reply = Parse("*2\r\n*2\r\n*2\r\n$1\r\nx\r\n$-1\r\n$1\r\ny\r\n$1\r\nz\r\n");
  ASSERT_EQ(reply.elements.size(), 2u);
  const Reply& middle = reply.elements[0];
  ASSERT_EQ(middle.elements.size(), 2u);
  ASSERT_EQ(middle.elements[0].elements.size(), 2u);
  EXPECT_EQ(middle.elements[0].elements[0].text, "x");
  EXPECT_EQ(middle.elements[0].elements[1].kind, Reply::Kind::kNil);
  EXPECT_EQ(middle.elements[1].text, "y");
  EXPECT_EQ(reply.elements[1].text, "z");
}

// An announced count reserves nothing it did not receive: the reply is merely incomplete.
TEST(ParseReplyTest, HugeAnnouncedCountIsJustIncomplete) {
  auto parsed = ParseReply("*2000000000\r\n$1\r\na\r\n");
  // Incomplete bytes are no error: the result is ok and its optional is empty.
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed->has_value());
}

TEST(ParseReplyTest, IncompleteAndBrokenBytes) {
  auto incomplete = ParseReply("*2\r\n$1\r\na\r\n");
  ASSERT_TRUE(incomplete.ok());
  EXPECT_FALSE(incomplete->has_value());
  // No RESP type starts with "?", so further bytes could not complete this reply and it is an
  // error at once.
  EXPECT_FALSE(ParseReply("?what\r\n").ok());
}

}  // namespace
}  // namespace platform::redis
