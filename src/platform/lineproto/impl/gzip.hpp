#pragma once
// gzip compression of request bodies (zlib, kept out of every interface). An encoder keeps its
// zlib state between bodies, so that compressing one body after another allocates nothing once
// it has seen bodies of the size.
//
// Thread safety: an encoder belongs to one thread at a time. Move-only.

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace platform::lineproto::impl {

class GzipEncoder {
 public:
  GzipEncoder();
  ~GzipEncoder();
  GzipEncoder(GzipEncoder&&) noexcept;
  GzipEncoder& operator=(GzipEncoder&&) noexcept;

  // Appends the gzip member holding `bytes` to `out`. Fails only when zlib does ("gzip: ...").
  base::MaybeError Compress(std::string_view bytes, std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::lineproto::impl
