#include "platform/redis/impl/hiredis_reply.hpp"

#include <algorithm>
#include <cstddef>
#include <new>

namespace platform::redis::impl {
namespace {

// An announced array count reserves at most this many elements up front.
constexpr int kMaxReserve = 1024;

// The object for `task`: a fresh root, or the next element of its parent array. hiredis fills
// an array's elements in order and finishes a nested array before the next sibling, so only the
// innermost open array ever grows, and the pointers it holds to open arrays stay valid.
Reply* NewObject(const redisReadTask* task) {
  if (task->parent == nullptr) return new Reply();
  auto* parent = static_cast<Reply*>(task->parent->obj);
  return &parent->elements.emplace_back();
}

void* CreateString(const redisReadTask* task, char* bytes, size_t size) noexcept {
  try {
    Reply* reply = NewObject(task);
    switch (task->type) {
      case REDIS_REPLY_ERROR:
        reply->kind = Reply::Kind::kError;
        break;
      case REDIS_REPLY_STATUS:
        reply->kind = Reply::Kind::kStatus;
        break;
      default:
        reply->kind = Reply::Kind::kBulk;
        break;
    }
    reply->text.assign(bytes, size);
    return reply;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* CreateArray(const redisReadTask* task, int elements) noexcept {
  try {
    Reply* reply = NewObject(task);
    reply->kind = Reply::Kind::kArray;
    reply->elements.reserve(static_cast<size_t>(std::clamp(elements, 0, kMaxReserve)));
    return reply;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* CreateInteger(const redisReadTask* task, long long value) noexcept {
  try {
    Reply* reply = NewObject(task);
    reply->kind = Reply::Kind::kInteger;
    reply->integer = value;
    return reply;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* CreateNil(const redisReadTask* task) noexcept {
  try {
    return NewObject(task);  // kind kNil
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// hiredis frees only roots: elements belong to their root.
void FreeObject(void* reply) noexcept { delete static_cast<Reply*>(reply); }

redisReplyObjectFunctions kFunctions = {CreateString, CreateArray, CreateInteger, CreateNil,
                                        FreeObject};

}  // namespace

redisReplyObjectFunctions* ReplyFunctions() { return &kFunctions; }

}  // namespace platform::redis::impl
