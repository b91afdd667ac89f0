#pragma once
// An I/O-free reader of one HTTP/1.1 answer, fed the bytes as they arrive: the status line, the
// header fields, and the body, delimited by Content-Length, by chunked transfer coding, or by the
// end of the connection. Interim 1xx answers are read and skipped. 204 and 304 carry no body.
//
// Bounds: the head (status line and fields, and a chunked body's trailer) may hold at most
// Limits::max_head bytes, or the answer is malformed; of the body only the first
// Limits::max_kept_body bytes are kept (the rest is read and dropped), because the writer needs
// no more than an error text from it while it must still read the whole answer to reuse the
// connection.
//
// Thread safety: a parser is a plain value owned by one thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::lineproto::impl {

class HttpResponseParser {
 public:
  struct Limits {
    size_t max_head = 16 * 1024;
    size_t max_kept_body = 4 * 1024;
  };
  enum class State {
    kIncomplete,  // more bytes are needed
    kDone,        // the answer is complete; status() etc. are set
    kMalformed,   // not an HTTP/1.x answer, or a bound was passed; error() says which
  };

  HttpResponseParser() : HttpResponseParser(Limits{}) {}
  explicit HttpResponseParser(Limits limits) : limits_(limits) {}

  // Feeds the next bytes. Once the state is kDone or kMalformed it stays so, and further bytes
  // only count as extra_bytes() (bytes after a complete answer: the peer spoke unasked).
  State Feed(std::string_view bytes);
  // The peer closed the connection: completes a body delimited by the end of the connection,
  // and makes any other unfinished answer malformed ("connection closed mid-answer").
  State FinishAtEof();

  State state() const { return state_; }
  // True once any byte of an answer has arrived.
  bool started() const { return started_; }
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  // Whether the connection may carry another request: HTTP/1.1 without "Connection: close",
  // or HTTP/1.0 with "Connection: keep-alive", and a body not delimited by the end of the stream.
  bool keep_alive() const { return keep_alive_; }
  const std::string& content_type() const { return content_type_; }
  // The X-Influxdb-Error field (InfluxDB 1.x repeats the error text there).
  const std::string& influx_error() const { return influx_error_; }
  // The first max_kept_body bytes of the (de-chunked) body.
  const std::string& body() const { return body_; }
  uint64_t body_size() const { return body_size_; }
  size_t extra_bytes() const { return extra_bytes_; }
  const std::string& error() const { return error_; }

 private:
  enum class Phase { kHead, kFixedBody, kChunkSize, kChunkData, kChunkDataEnd, kTrailer, kToEof };

  State Fail(std::string text);
  // Handles one complete head line (without its line end); an empty line ends the head.
  State HeadLine(std::string_view line);
  State EndOfHead();
  void KeepBody(std::string_view bytes);
  // Takes a line from the input into line_; false while the line is incomplete.
  bool TakeLine(std::string_view& bytes, std::string_view& line);

  Limits limits_;
  State state_ = State::kIncomplete;
  Phase phase_ = Phase::kHead;
  bool started_ = false;
  bool status_line_seen_ = false;
  bool http10_ = false;
  int status_ = 0;
  std::string reason_;
  bool keep_alive_ = true;
  bool connection_close_ = false;
  bool connection_keep_alive_ = false;
  bool chunked_ = false;
  bool transfer_encoding_ = false;
  bool has_length_ = false;
  uint64_t remaining_ = 0;
  size_t head_bytes_ = 0;
  std::string line_;  // an incomplete line carried over between feeds
  std::string content_type_;
  std::string influx_error_;
  std::string body_;
  uint64_t body_size_ = 0;
  size_t extra_bytes_ = 0;
  std::string error_;
};

}  // namespace platform::lineproto::impl
