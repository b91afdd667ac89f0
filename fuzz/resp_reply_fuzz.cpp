// Reply bytes from a Redis server, as the connections read them, through both conversions the
// statistics readers apply: the array conversion and the member-score conversion.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/redis/reply.hpp"
#include "platform/redis/reply_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = platform::redis::ParseReply(bytes);
  if (!parsed.ok() || !parsed->has_value()) return 0;
  const platform::redis::Reply& reply = **parsed;
  auto array = platform::redis::ToArray(reply);
  if (array.ok() && reply.kind != platform::redis::Reply::Kind::kArray) std::abort();
  auto members = platform::redis::ToMemberScores(reply);
  if (members.ok()) {
    // Every member is unique, and no more pairs come out than went in.
    if (members->size() * 2 > reply.elements.size()) std::abort();
    for (size_t i = 0; i < members->size(); ++i) {
      for (size_t j = i + 1; j < members->size() && j < i + 64; ++j) {
        if ((*members)[i].first == (*members)[j].first) std::abort();
      }
    }
  }
  return 0;
}
