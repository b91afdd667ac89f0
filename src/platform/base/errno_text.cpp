#include "platform/base/errno_text.hpp"

#include <cctype>
#include <cstring>

namespace platform::base {

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be `buf`.
  std::string text = ::strerror_r(code, buf, sizeof buf);
  // Lower-case the first letter unless it starts an acronym ("RPC struct is bad").
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace platform::base
