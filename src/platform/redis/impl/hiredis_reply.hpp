#pragma once
// Inside the redis layer only: the hiredis reply and context handles and the copy of a hiredis
// reply into our own Reply. Thread-safe (pure functions and owning handles).

#include <hiredis/hiredis.h>

#include <memory>

#include "platform/redis/reply.hpp"

namespace platform::redis::impl {

struct ReplyDeleter {
  void operator()(redisReply* reply) const noexcept { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

struct ContextDeleter {
  void operator()(redisContext* context) const noexcept { redisFree(context); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

struct ReaderDeleter {
  void operator()(redisReader* reader) const noexcept { redisReaderFree(reader); }
};
using ReaderPtr = std::unique_ptr<redisReader, ReaderDeleter>;

// A deep copy of `reply`. REQUIRES: reply is not null.
Reply CopyReply(const redisReply& reply);

}  // namespace platform::redis::impl
