#include "platform/lineproto/impl/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace platform::lineproto::impl {
namespace {

// Line protocol repeats itself (measurement, tag keys, field keys on every line), so the fastest
// level already shrinks it several times over; higher levels cost far more CPU for a few percent.
constexpr int kLevel = Z_BEST_SPEED;
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kMemLevel = 8;
// What the output's first room assumes: line protocol shrinks about 8 to 10 times at kLevel, so
// a body that shrinks less grows the room once or twice.
constexpr size_t kExpectedRatio = 4;
constexpr size_t kMinRoom = 4096;

}  // namespace

struct GzipEncoder::Impl {
  z_stream z{};
  bool ready = false;
  ~Impl() {
    if (ready) deflateEnd(&z);
  }
};

GzipEncoder::GzipEncoder() : impl_(std::make_unique<Impl>()) {}
GzipEncoder::~GzipEncoder() = default;
GzipEncoder::GzipEncoder(GzipEncoder&&) noexcept = default;
GzipEncoder& GzipEncoder::operator=(GzipEncoder&&) noexcept = default;

base::MaybeError GzipEncoder::Compress(std::string_view bytes, std::string& out) {
  z_stream& z = impl_->z;
  if (!impl_->ready) {
    const int rc =
        deflateInit2(&z, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return base::Error{"gzip: " + std::string(zError(rc))};
    impl_->ready = true;
  } else if (deflateReset(&z) != Z_OK) {
    return base::Error{"gzip: stream reset failed"};
  }
  const size_t start = out.size();
  // Room for a guess at the output, not for deflateBound: the bound is the input's size and
  // more, resizing to it writes every byte of it, and `out` is kept at its largest by callers
  // that reuse it, so each encoder would hold a body's size in resident memory although the
  // output is a few times smaller. The loop below grows `out` when the guess falls short.
  const size_t guess = std::min<size_t>(deflateBound(&z, static_cast<uLong>(bytes.size())),
                                        bytes.size() / kExpectedRatio + kMinRoom);
  out.resize(start + guess);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data() + start);
  size_t in_left = bytes.size();
  size_t produced = 0;
  for (;;) {
    const uInt in_now = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
    z.avail_in = in_now;
    if (out.size() - start - produced == 0) {
      out.resize(out.size() + out.size() / 2 + 64);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + start + produced);
    }
    const size_t room = out.size() - start - produced;
    z.avail_out = static_cast<uInt>(std::min<size_t>(room, UINT_MAX));
    const uInt out_before = z.avail_out;
    const int rc = deflate(&z, in_now == in_left ? Z_FINISH : Z_NO_FLUSH);
    produced += out_before - z.avail_out;
    in_left -= in_now - z.avail_in;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      out.resize(start);
      return base::Error{"gzip: " + std::string(zError(rc))};
    }
  }
  out.resize(start + produced);
  return base::kOk;
}

}  // namespace platform::lineproto::impl
