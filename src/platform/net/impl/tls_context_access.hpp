#pragma once
// The OpenSSL context inside a TlsClientContext, for the streams of this layer only.

#include <openssl/ssl.h>

#include "platform/net/tls_context.hpp"

namespace platform::net::impl {

struct TlsContextAccess {
  static SSL_CTX* Get(const TlsClientContext& context);
};

}  // namespace platform::net::impl
