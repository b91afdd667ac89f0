#pragma once
// Serving of one client connection over a blocking byte stream in memory, through the same
// protocol core (request_reader.hpp) as the server's event loop: the fuzz target and the
// protocol tests drive it. Internal to the http layer, its tests and its fuzz target.
//
// Thread safety: one ServeConnection call per stream; the routes are only read.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace platform::http {

// A blocking, bidirectional byte stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to `size` bytes; returns how many (> 0), 0 at the end of the stream, < 0 on error.
  virtual std::ptrdiff_t ReadSome(char* data, size_t size) = 0;
  // Writes up to `size` bytes; returns how many (> 0), or < 0 on error.
  virtual std::ptrdiff_t WriteSome(const char* data, size_t size) = 0;
  // Ends the sending direction (no more writes) so the peer sees the end of the stream.
  virtual void CloseWrite() = 0;
};

// Reads requests from `stream` and answers each in turn until the client ends the connection, a
// response closes it, the input is malformed, or a handler faults (logged on the standard
// logger). Never throws on bad input.
void ServeConnection(ByteStream& stream, const Routes& routes, std::string_view remote_address);

}  // namespace platform::http
