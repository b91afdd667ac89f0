#include "platform/redis/impl/hiredis_reply.hpp"

namespace platform::redis::impl {

Reply CopyReply(const redisReply& reply) {
  Reply out;
  switch (reply.type) {
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::kStatus;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::kError;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::kInteger;
      out.integer = reply.integer;
      break;
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::kBulk;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::kArray;
      out.elements.reserve(reply.elements);
      for (size_t i = 0; i < reply.elements; ++i)
        out.elements.push_back(CopyReply(*reply.element[i]));
      break;
    default:  // REDIS_REPLY_NIL, and null arrays
      out.kind = Reply::Kind::kNil;
      break;
  }
  return out;
}

}  // namespace platform::redis::impl
