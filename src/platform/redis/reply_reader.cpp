/*
 * Feeds the bytes to a fresh hiredis reader and returns the first reply it completes, ignoring
 * whatever follows.
 */
#include "platform/redis/reply_reader.hpp"

#include <utility>

#include "platform/redis/impl/hiredis_reply.hpp"

namespace platform::redis {

base::Result<std::optional<Reply>> ParseReply(std::string_view bytes) {
  impl::ReaderPtr reader(redisReaderCreateWithFunctions(impl::ReplyFunctions()));
  if (!reader) return base::Error{"redis: out of memory"};
  if (redisReaderFeed(reader.get(), bytes.data(), bytes.size()) != REDIS_OK) {
    return base::Error{std::string("redis: ") + reader->errstr};
  }
  void* raw = nullptr;
  if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) {
    return base::Error{std::string("redis: ") + reader->errstr};
  }
  // Null means only that more bytes are needed: a nil reply arrives as a Reply object of kind
  // kNil.
  if (raw == nullptr) return std::optional<Reply>();
  impl::ReplyPtr reply = impl::TakeReply(raw);
  return std::optional<Reply>(std::move(*reply));
}

}  // namespace platform::redis
