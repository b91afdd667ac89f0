#pragma once
// Parses RESP version 2 reply bytes with the same reader the connections use. It serves tests
// and the fuzz target, which drive the reply path without a socket. Thread-safe (pure).

#include <optional>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/redis/reply.hpp"

namespace platform::redis {

// The first whole reply in `bytes`; nullopt when the bytes end before it does; an error when
// they break the protocol.
base::Result<std::optional<Reply>> ParseReply(std::string_view bytes);

}  // namespace platform::redis
