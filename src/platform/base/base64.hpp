#pragma once
// Base64 (RFC 4648, the standard alphabet, with padding) in one line: the form of HTTP Basic
// credentials and of SMTP AUTH answers. The MIME body encoder, which breaks its output into
// lines as it streams, has its own writer in the mail layer.
//
// Pure function; safe from any thread.

#include <string>
#include <string_view>

namespace platform::base {

// "foo" gives "Zm9v", "f" gives "Zg==", the empty text gives the empty text.
std::string Base64Encode(std::string_view bytes);

}  // namespace platform::base
