#pragma once
// OpenSSL's error queue as text, for the errors of this layer.

#include <string>

namespace platform::net::impl {

// Every queued error, "; "-separated, and the queue emptied.
std::string OpenSslErrors();

}  // namespace platform::net::impl
