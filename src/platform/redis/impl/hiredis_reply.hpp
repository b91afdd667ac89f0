#pragma once
// Inside the redis layer only: hiredis handles, and the reply-object functions that make
// hiredis's reader build our own Reply tree directly (a root Reply allocated with new, owning
// its elements). Arrays grow with the elements actually received, never by the count a reply
// announces, so a reply cannot make the client reserve memory it did not send.
//
// Every function handed to hiredis is noexcept; an allocation failure becomes hiredis's own
// out-of-memory error. Thread-safe: the functions keep no state.

#include <hiredis/hiredis.h>

#include <memory>

#include "platform/redis/reply.hpp"

namespace platform::redis::impl {

// Makes hiredis readers build Reply objects. Install on a context's reader before its first
// command, or pass to redisReaderCreateWithFunctions.
redisReplyObjectFunctions* ReplyFunctions();

// Owns a root reply that a reader using ReplyFunctions() returned (as void*).
using ReplyPtr = std::unique_ptr<Reply>;
inline ReplyPtr TakeReply(void* reply) { return ReplyPtr(static_cast<Reply*>(reply)); }

struct ContextDeleter {
  void operator()(redisContext* context) const noexcept { redisFree(context); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

struct ReaderDeleter {
  void operator()(redisReader* reader) const noexcept { redisReaderFree(reader); }
};
using ReaderPtr = std::unique_ptr<redisReader, ReaderDeleter>;

}  // namespace platform::redis::impl
