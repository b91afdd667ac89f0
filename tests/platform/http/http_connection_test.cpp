// Request handling of one connection over bytes in memory: routing, answers to bad input.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "platform/http/connection.hpp"
#include "platform/http/http.hpp"
#include "platform/http/request_reader.hpp"

namespace platform::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Hands out `input` in pieces of `chunk` bytes and collects what is written.
class MemoryStream final : public ByteStream {
 public:
  // The small default chunk cuts the input at arbitrary places, so the reader has to join tokens
  // over several reads. "GET /duration HTTP/1.1" arrives as "GET /du", "ration " and so on, and a
  // line break may be split in two.
  explicit MemoryStream(std::string input, size_t chunk = 7)
      : input_(std::move(input)), chunk_(chunk) {}
  std::ptrdiff_t ReadSome(char* data, size_t size) override {
    // offset_ never passes the end of input_, so the subtraction cannot wrap. Once everything is
    // handed out the minimum is 0, and a read of 0 bytes is how this stream reports the end of its
    // input.
    size_t n = std::min({size, chunk_, input_.size() - offset_});
    input_.copy(data, n, offset_);
    offset_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  // Takes the whole buffer in one call, so partial writes are not exercised through this stream.
  std::ptrdiff_t WriteSome(const char* data, size_t size) override {
    output_.append(data, size);
    return static_cast<std::ptrdiff_t>(size);
  }
  // Just notes the call. Reads still hand out the rest of the input afterwards, and later writes
  // would still land in output_.
  void CloseWrite() override { write_closed_ = true; }
  const std::string& output() const { return output_; }
  bool write_closed() const { return write_closed_; }

 private:
  std::string input_;
  size_t chunk_;
  size_t offset_ = 0;
  std::string output_;
  bool write_closed_ = false;
};

// What one connection left behind. Both members are copies, so a test can inspect them after the
// stream and the routes are gone.
struct Served {
  std::string output;
  std::vector<Request> requests;
};

// Runs one connection from its first byte to its end and returns what came out. "/duration" is the
// single route and its handler leaves the response untouched, so a routed request shows the
// default answer.
Served Serve(std::string input) {
  Served served;
  Routes routes;
  // The handler records each request it is given, so the size of `requests` tells how many
  // requests reached a handler, as opposed to how many were answered.
  routes.Handle("/duration", [&](const Request& request, Response& response) {
    served.requests.push_back(request);
  });
  MemoryStream stream(std::move(input));
  ServeConnection(stream, routes, "192.0.2.1:1234");
  served.output = stream.output();
  return served;
}

// One input and the first answer expected for it. The reason phrase counts too, as the whole
// status line is compared.
struct StatusCase {
  std::string input;
  std::string status_line;  // empty: the connection closes without an answer
};

class StatusTest : public ::testing::TestWithParam<StatusCase> {};

// Standard error is captured before the connection runs and given back before the output is
// checked, so a failing expectation still prints normally.
TEST_P(StatusTest, AnswersWithStatus) {
  ::testing::internal::CaptureStderr();
  Served served = Serve(GetParam().input);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // bad input is no fault
  // An input that breaks off before its request is complete must leave the output entirely empty,
  // without even an error status.
  if (GetParam().status_line.empty()) {
    EXPECT_EQ(served.output, "");
  } else {
    // The appended line break makes the match cover the whole status line. Without it "HTTP/1.1
    // 400 Bad Request" would also accept "HTTP/1.1 400 Bad Request: too many Host headers".
    EXPECT_THAT(served.output, StartsWith(GetParam().status_line + "\r\n"));
  }
}

// Inputs with NUL bytes give their length explicitly, because a string built from a plain literal
// would end at the first NUL: "GET /", the NUL, " HTTP/1.1" and two line breaks make 5 + 1 + 9 + 4
// = 19. The refused transfer codings show that 501 wins over 404, and that an empty coding counts
// as unknown. A request whose body stops short gets no answer although its header is complete and
// its path is routed.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusTest,
    ::testing::Values(
        StatusCase{"GET /duration HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
        StatusCase{"GET /duration?day=20190102 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
        StatusCase{"GET /dur%61tion HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
        StatusCase{"GET http://x/duration HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
        StatusCase{"GET /duration HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        StatusCase{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
        StatusCase{"GET /duration/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
        StatusCase{"GET /duration/x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
        StatusCase{"GET /Duration HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
        // Exact paths only: no cleaning, no redirect to a cleaned form.
        StatusCase{"GET //duration HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
        StatusCase{"GET /a/../duration HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
        StatusCase{"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        StatusCase{"GET /duration HTTP/1.1\r\n\r\n",
                   "HTTP/1.1 400 Bad Request: missing required Host header"},
        StatusCase{"GET /duration HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                   "HTTP/1.1 400 Bad Request: too many Host headers"},
        StatusCase{"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        StatusCase{"GET / HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        StatusCase{std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
                   "HTTP/1.1 400 Bad Request"},
        StatusCase{std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), "HTTP/1.1 400 Bad Request"},
        StatusCase{"POST /duration HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n",
                   "HTTP/1.1 400 Bad Request"},
        StatusCase{"GET /duration HTTP/1.1\r\nHost: x\r\nX: " + std::string(kMaxHeaderBytes, 'a') +
                       "\r\n\r\n",
                   "HTTP/1.1 431 Request Header Fields Too Large"},
        // One huge field: the largest accepted, and the smallest refused, name or value.
        StatusCase{"GET /duration HTTP/1.1\r\nHost: x\r\nX: " + std::string(kMaxFieldBytes, 'a') +
                       "\r\n\r\n",
                   "HTTP/1.1 200 OK"},
        StatusCase{
            "GET /duration HTTP/1.1\r\nHost: x\r\nX: " + std::string(65534, 'a') + "\r\n\r\n",
            "HTTP/1.1 431 Request Header Fields Too Large"},
        StatusCase{
            "GET /duration HTTP/1.1\r\nHost: x\r\n" + std::string(65534, 'n') + ": v\r\n\r\n",
            "HTTP/1.1 431 Request Header Fields Too Large"},
        StatusCase{
            "GET /duration HTTP/1.1\r\nHost: x\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n",
            "HTTP/1.1 431 Request Header Fields Too Large"},
        // Bodies of any length are read and dropped; chunked ones too.
        StatusCase{"POST /duration HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" +
                       std::string(2000000, 'b'),
                   "HTTP/1.1 200 OK"},
        StatusCase{"POST /duration HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "4;ext=1\r\nbody\r\n0\r\nTrailer: t\r\n\r\n",
                   "HTTP/1.1 200 OK"},
        StatusCase{"POST /duration HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "zz\r\nbody\r\n0\r\n\r\n",
                   "HTTP/1.1 400 Bad Request"},
        // Transfer codings other than chunked cannot be taken apart: 501, whatever the path.
        StatusCase{"POST /duration HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nab",
                   "HTTP/1.1 501 Not Implemented"},
        StatusCase{"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                   "2\r\nab\r\n0\r\n\r\n",
                   "HTTP/1.1 501 Not Implemented"},
        StatusCase{"POST /duration HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, x\r\n\r\n",
                   "HTTP/1.1 501 Not Implemented"},
        StatusCase{"POST /duration HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n",
                   "HTTP/1.1 501 Not Implemented"},
        StatusCase{"POST /duration HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ChunKed ;a=1\r\n\r\n"
                   "2\r\nab\r\n0\r\n\r\n",
                   "HTTP/1.1 200 OK"},
        StatusCase{"POST /duration HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                   "HTTP/1.1 400 Bad Request"},
        StatusCase{"POST /duration HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\nab",
                   ""},                                  // ends inside a long body
        StatusCase{"", ""},                              // connects and says nothing
        StatusCase{"GET /duration HTTP/1.1\r\nHo", ""},  // ends inside the header
        StatusCase{"GET /duration HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab", ""}));

// Five requests arrive back to back. The first three reach the handler, the fourth has no route
// and asks to close, and the fifth must be ignored. The chunk of the third holds "GET", which
// would start a bogus request if the body were not consumed exactly.
TEST(ConnectionTest, ServesRequestsOneAfterTheOtherOnOneConnection) {
  Served served = Serve(
      "GET /duration HTTP/1.1\r\nHost: x\r\nday: 1\r\n\r\n"
      "POST /duration?q HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nDAY: 2\r\nday: 3\r\n\r\nbody"
      "POST /duration HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nGET\r\n0\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
      "GET /duration HTTP/1.1\r\nHost: x\r\n\r\n");  // after the close: never served
  // This one has to stop the test, since the checks below index into the vector and would read
  // past its end if requests were lacking.
  ASSERT_EQ(served.requests.size(), 3u);
  EXPECT_EQ(served.requests[0].method, "GET");
  // Header names match in any case: the request sent "day", the lookup asks for "Day".
  EXPECT_EQ(served.requests[0].Header("Day"), "1");
  EXPECT_EQ(served.requests[1].method, "POST");
  EXPECT_EQ(served.requests[1].target, "/duration?q");
  EXPECT_EQ(served.requests[1].path, "/duration");
  EXPECT_EQ(served.requests[1].Header("day"), "2");  // the first of repeated headers
  EXPECT_EQ(served.requests[1].Header("missing"), "");
  EXPECT_EQ(served.requests[1].remote_address, "192.0.2.1:1234");
  // Counts status lines by looking for the version followed by a space, moving one character on
  // after each hit. Three handler answers and one 404 make four.
  size_t answers = 0;
  for (size_t at = served.output.find("HTTP/1.1 "); at != std::string::npos;
       at = served.output.find("HTTP/1.1 ", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 4u);  // body bytes were never taken for a request
  // The fourth request is the one that asked for the close, and the answer has to confirm it.
  EXPECT_THAT(served.output, HasSubstr("Connection: close\r\n"));
}

// Each request gets a connection of its own, so the end of the output is the end of that one
// answer and can be matched with EndsWith.
TEST(ConnectionTest, AnswerHasGoStyleHeadersAndBodies) {
  Served ok = Serve("PUT /duration HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(ok.output, HasSubstr("Content-Length: 0\r\n"));
  // Checks the shape of the date and not its value. "Wed, 02 Jan 2019 10:20:30 GMT" fits, with
  // "10:20:30" as the eight characters of digits and colons.
  EXPECT_THAT(ok.output, ::testing::ContainsRegex("Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} "
                                                  "[0-9]{4} [0-9:]{8} GMT\r\n"));
  // The output ends at the blank line, so no body follows the announced length of 0.
  EXPECT_THAT(ok.output, ::testing::EndsWith("\r\n\r\n"));

  Served missing = Serve("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(missing.output, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(missing.output, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
  EXPECT_THAT(missing.output, ::testing::EndsWith("\r\n\r\n404 page not found\n"));

  // A HEAD answer announces the length GET would deliver but leaves the body out. "404 page not
  // found" is 18 characters and the line feed makes 19.
  Served head = Serve("HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(head.output, HasSubstr("Content-Length: 19\r\n"));
  EXPECT_THAT(head.output, ::testing::EndsWith("\r\n\r\n"));
}

// With an unknown coding there is no telling where the body ends, so whatever follows cannot be
// split into requests and the connection has to end after the refusal.
TEST(ConnectionTest, AnUnknownTransferCodingIsRefusedAndTheConnectionEnds) {
  Served served = Serve(
      "POST /duration HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
      "GET /duration HTTP/1.1\r\nHost: x\r\n\r\n");  // body bytes, or a request: never served
  EXPECT_TRUE(served.requests.empty());
  // Compares everything from the first blank line on, so a second answer after the refusal would
  // fail here as well. If there were no blank line, substr would throw and the test would fail
  // too.
  EXPECT_EQ(served.output.substr(served.output.find("\r\n\r\n")),
            "\r\n\r\nUnsupported transfer encoding");
  EXPECT_THAT(served.output, HasSubstr("\r\nConnection: close\r\n"));
}

// The body is already in the input, so nothing here waits for the interim answer. What is checked
// is the order of the output: 100 first, then the final status, with the handler run once.
TEST(ConnectionTest, AnswersExpectContinueBeforeReadingTheBody) {
  Served served = Serve(
      "POST /duration HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_THAT(served.output, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(served.requests.size(), 1u);
}

// Each case sends the same request twice on one connection. A handler result that cannot be
// answered must end the connection, and the second request would give that away by producing
// output.
TEST(ConnectionTest, HandlerAnswersAreCheckedBeforeTheyAreWritten) {
  // `name` is there for the failure messages, since all cases share the same expectations below.
  struct Case {
    std::string name;
    Handler handler;
    std::string expected_start;  // empty: the connection ends without an answer
    std::string absent;          // must not appear in the output
  };
  // 99 and 1000 lie just outside the three-digit status codes. The bad header name is put into
  // `headers` directly and not through SetHeader, so it has to be caught when the answer is
  // written. For the line break in a value, the forbidden text starts with the break itself: the
  // words may survive inside the value, but must not begin a header line.
  std::vector<Case> cases = {
      {"fault", [](const Request&, Response&) { throw std::runtime_error("boom"); }, "", ""},
      {"status too small", [](const Request&, Response& r) { r.status = 99; }, "", ""},
      {"status too large", [](const Request&, Response& r) { r.status = 1000; }, "", ""},
      {"no body with 204",
       [](const Request&, Response& r) {
         r.status = 204;
         r.body = "dropped";
       },
       "HTTP/1.1 204 No Content\r\n", "dropped"},
      {"line breaks in a value",
       [](const Request&, Response& r) { r.SetHeader("X-A", "1\r\nSet-Cookie: evil"); },
       "HTTP/1.1 200 OK\r\n", "\r\nSet-Cookie"},
      {"bad header name",
       [](const Request&, Response& r) { r.headers.emplace_back("Bad Name\r\nX", "v"); },
       "HTTP/1.1 200 OK\r\n", "Bad Name"},
  };
  for (const Case& c : cases) {
    Routes routes;
    routes.Handle("/h", c.handler);
    MemoryStream stream("GET /h HTTP/1.1\r\nHost: x\r\n\r\nGET /h HTTP/1.1\r\nHost: x\r\n\r\n");
    ::testing::internal::CaptureStderr();
    ServeConnection(stream, routes, "192.0.2.1:1");
    std::string logged = ::testing::internal::GetCapturedStderr();
    // A status out of range is treated like an exception: no answer, and one logged line with the
    // client's address. The other cases are repaired quietly, with nothing in the log.
    if (c.expected_start.empty()) {
      EXPECT_EQ(stream.output(), "") << c.name;  // and the second request is never served
      EXPECT_THAT(logged, HasSubstr("http: panic serving 192.0.2.1:1: ")) << c.name;
    } else {
      EXPECT_THAT(stream.output(), StartsWith(c.expected_start)) << c.name;
      EXPECT_EQ(logged, "") << c.name;
    }
    if (!c.absent.empty()) {
      EXPECT_THAT(stream.output(), Not(HasSubstr(c.absent))) << c.name;
    }
  }
}

using Action = ConnectionCore::Action;

// Drives `core` with what is left of `input` until it waits for an answer or closes. Returns
// what it wrote; `ended_output` tells whether it ended the sending direction.
struct Drive {
  std::string written;
  // DriveCore returns on kRun, kAwaitAnswer or kClose, so after a drive this holds one of those
  // three.
  Action last = Action::kRead;
  bool ended_output = false;
};
// Plays the part of the event loop without sockets or threads. `input` is taken by reference and
// shortened as it is consumed, so a later call carries on with the bytes the core has not yet
// asked for.
Drive DriveCore(ConnectionCore& core, std::string_view& input) {
  Drive drive;
  for (;;) {
    // The core decides each step and the driver carries it out and reports back: ReadSpace then
    // Commit, or InputEnded, for a read, and Output then Wrote for a write. Without the report the
    // core would not learn that the step was done.
    drive.last = core.Next();
    switch (drive.last) {
      case Action::kRead:
        if (input.empty()) {
          core.InputEnded();
        } else {
          std::span<char> space = core.ReadSpace();
          const size_t n = std::min(space.size(), input.size());
          input.copy(space.data(), n);
          input.remove_prefix(n);
          core.Commit(n);
        }
        break;
      case Action::kWrite:
        // The text is copied out before Wrote tells the core that these bytes are gone. All of it
        // is reported at once, so this driver makes no partial writes.
        drive.written += core.Output();
        core.Wrote(core.Output().size());
        break;
      // Ending the output does not end the loop: the core may still ask for reads before it
      // closes.
      case Action::kEndOutput:
        drive.ended_output = true;
        break;
      // These three need the caller. After kRun it must take the run and pass an answer back
      // before driving on, and after kClose nothing is left to do.
      case Action::kRun:
      case Action::kAwaitAnswer:
      case Action::kClose:
        return drive;
    }
  }
}

// Both requests are in the input from the start. The test runs the handler itself between two
// drives, which makes the moment of the answer explicit.
TEST(CoreTest, AHandlerRunsAwayFromTheCoreAndTheNextRequestWaitsForItsAnswer) {
  Routes routes;
  routes.Handle("/h", [](const Request&, Response& response) { response.body = "from handler"; });
  ConnectionCore core(routes, "192.0.2.1:7");
  std::string_view input =
      "GET /h?a HTTP/1.1\r\nHost: x\r\nday: 3\r\n\r\nGET /h HTTP/1.1\r\nHost: x\r\n\r\n";
  Drive drive = DriveCore(core, input);
  ASSERT_EQ(drive.last, Action::kRun);
  EXPECT_EQ(drive.written, "");
  EXPECT_TRUE(core.Busy());
  // Taking the run moves the core from kRun to kAwaitAnswer. The run carries the request and the
  // handler, so the handler can be called without touching the core.
  HandlerRun run = core.TakeRun();
  EXPECT_EQ(run.request.path, "/h");
  EXPECT_EQ(run.request.Header("day"), "3");
  EXPECT_EQ(run.request.remote_address, "192.0.2.1:7");

  // Until the answer comes, the core neither reads nor parses the pipelined request.
  EXPECT_EQ(core.Next(), Action::kAwaitAnswer);
  EXPECT_EQ(core.Next(), Action::kAwaitAnswer);
  // RunHandler calls the handler away from the core and returns its result, and Answered is what
  // lets the core go on to write.
  core.Answered(RunHandler(*run.handler, run.request));
  drive = DriveCore(core, input);
  EXPECT_THAT(drive.written, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(drive.written, ::testing::EndsWith("\r\n\r\nfrom handler"));
  EXPECT_EQ(drive.last, Action::kRun);  // the second request, once the first answer is out
  // The target tells the two requests apart: the first was "/h?a", this one is "/h".
  EXPECT_EQ(core.TakeRun().request.target, "/h");
}

TEST(CoreTest, FinishingAnswersTheRequestInProgressAndNoMore) {
  Routes routes;
  routes.Handle("/h", [](const Request&, Response&) {});
  const std::string two_requests =
      "GET /h HTTP/1.1\r\nHost: x\r\n\r\nGET /h HTTP/1.1\r\nHost: x\r\n\r\n";
  {  // A handler running: its answer says so, and the connection ends after it, not lingering.
    ConnectionCore core(routes, "a");
    std::string_view input = two_requests;
    ASSERT_EQ(DriveCore(core, input).last, Action::kRun);
    HandlerRun run = core.TakeRun();
    // Comes between taking the run and answering it, so the answer is yet to be written and can
    // still announce the close.
    core.FinishAfterAnswer();
    core.Answered(RunHandler(*run.handler, run.request));
    Drive drive = DriveCore(core, input);
    EXPECT_THAT(drive.written, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_TRUE(drive.ended_output);
    EXPECT_EQ(drive.last, Action::kClose);
    EXPECT_FALSE(core.Busy());
  }
  {  // Nothing owed: it closes at once.
    ConnectionCore core(routes, "a");
    core.FinishAfterAnswer();
    EXPECT_EQ(core.Next(), Action::kClose);
  }
  {  // An answer without a handler being written: it goes out, the pipelined request does not.
    ConnectionCore core(routes, "a");
    // One unrouted request, then two routed ones. If finishing did not hold, the next step after
    // the 404 would be kRun and not kClose.
    const std::string input = "GET /none HTTP/1.1\r\nHost: x\r\n\r\n" + two_requests;
    ASSERT_EQ(core.Next(), Action::kRead);
    std::span<char> space = core.ReadSpace();
    const size_t n = input.copy(space.data(), space.size());
    core.Commit(n);
    // A request without a route is answered by the core itself, so it goes from reading straight
    // to writing with no kRun between.
    ASSERT_EQ(core.Next(), Action::kWrite);
    EXPECT_TRUE(core.Busy());
    core.FinishAfterAnswer();
    EXPECT_THAT(std::string(core.Output()), StartsWith("HTTP/1.1 404 Not Found\r\n"));
    core.Wrote(core.Output().size());
    EXPECT_EQ(core.Next(), Action::kClose);
  }
}

// One RequestCounts is shared by all the connections below, each with a core of its own, so the
// totals add up across connections.
TEST(CoreTest, CountsAnswersByRouteOrOtherAndByStatus) {
  Routes routes;
  routes.Handle("/ok", [](const Request&, Response&) {});
  routes.Handle("/teapot", [](const Request&, Response& response) { response.status = 418; });
  routes.Handle("/fault", [](const Request&, Response&) { throw std::runtime_error("boom"); });
  RequestCounts counts;
  // Drives one connection to its end, running each handler on the spot. The view points into
  // `text`, which is taken by value and so lives as long as the core.
  const auto serve = [&](std::string text) {
    ConnectionCore core(routes, "192.0.2.1:1", &counts);
    std::string_view input = text;
    for (Drive drive = DriveCore(core, input); drive.last == Action::kRun;
         drive = DriveCore(core, input)) {
      HandlerRun run = core.TakeRun();
      core.Answered(RunHandler(*run.handler, run.request));
    }
  };
  ::testing::internal::CaptureStderr();
  // The faulting request comes last because it ends the connection, and anything after it would go
  // uncounted.
  serve(
      "GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /teapot HTTP/1.1\r\nHost: x\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /fault HTTP/1.1\r\nHost: x\r\n\r\n");
  // "/ok/" is not the route "/ok", so its 404 goes under "other" and makes two with "/nowhere".
  // "OPTIONS *" is answered 200 without a route.
  serve("GET /ok/ HTTP/1.1\r\nHost: x\r\n\r\nOPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  serve("GARBAGE\r\n\r\n");
  // The path has a route, but the request is refused with 501 before it matters, so it is counted
  // under "other" and not under "/ok".
  serve("GET /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n");
  serve("GET /ok HTTP/1.1\r\nHo");  // no complete request: nothing to count
  ::testing::internal::GetCapturedStderr();
  using R = ServerStats::Requests;
  const auto fields = [](const R& r) { return std::make_tuple(r.path, r.code, r.count); };
  std::vector<std::tuple<std::string, int, uint64_t>> got;
  for (const R& r : counts.Read()) got.push_back(fields(r));
  // ElementsAre fixes the order too: by path, then by code. Code 0 stands for the fault, which had
  // no answer and therefore no status.
  EXPECT_THAT(got, ::testing::ElementsAre(
                       std::make_tuple("/fault", 0, 1u), std::make_tuple("/ok", 200, 2u),
                       std::make_tuple("/teapot", 418, 1u), std::make_tuple("other", 200, 1u),
                       std::make_tuple("other", 400, 1u), std::make_tuple("other", 404, 2u),
                       std::make_tuple("other", 501, 1u)));
}

}  // namespace
}  // namespace platform::http
