#pragma once
// The mail composer: one plain-text message as the bytes sent after DATA, and the envelope
// taken from it. Header values go through RFC 2047 Q encoding (UTF-8) and RFC 5322 folding at
// 76 characters; the body is quoted-printable with CRLF line ends. A message that carries an
// HTML alternative becomes multipart/alternative: first the text/plain part, encoded exactly as
// the body of the plain message would be, then a multipart/related part holding the
// quoted-printable text/html and its images (base64, each with its Content-ID). DataWriter produces
// the whole DATA payload piece by piece, so that a large body is encoded straight into the caller's
// buffer and never held a second time. Pure functions and single-owner writers, except that the
// Date header reads the clock and zone that the caller passes in.
//
// Thread safety: no shared state; a writer or stuffer belongs to one thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"

namespace platform::mail {

// An image the HTML refers to as "cid:<content_id>". `content_id` is printable ASCII without
// blanks, "<" or ">".
struct InlineImage {
  std::string content_id;
  std::string content_type;  // e.g. "image/png"
  std::string data;          // the image's bytes
};

// The HTML form of a mail and the images it shows.
struct HtmlAlternative {
  std::string html;  // UTF-8
  std::vector<InlineImage> images;
};

// The boundaries of the multipart forms. Quoted-printable and base64 output never holds "=_",
// so no part's content can contain either, whatever the report's text.
inline constexpr std::string_view kAlternativeBoundary = "=_mirabelt_alternative";
inline constexpr std::string_view kRelatedBoundary = "=_mirabelt_related";

// One mail. `from` and each of `to` are bare addresses (local-part@domain); `body` uses any of
// LF, CR and CRLF as line ends. The body is not owned: a report body can be megabytes, so the
// caller keeps it alive for as long as the Message is used; so is `html`, which when set makes
// the mail multipart/alternative with `body` as its text/plain part.
struct Message {
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::string_view body;
  const HtmlAlternative* html = nullptr;
};

// Who the mail goes to on the wire: the sender of MAIL FROM and each distinct recipient once,
// in the order of first appearance.
struct Envelope {
  std::string sender;
  std::vector<std::string> recipients;
};

// A value of printable ASCII and tabs, unchanged; anything else as encoded words
// "=?UTF-8?q?...?=" of at most 63 characters between the delimiters, separated by one blank.
// The bytes are encoded as they are, valid UTF-8 or not: the bytes of one well-formed UTF-8
// character never straddle two words, and a byte of a malformed sequence stands alone.
std::string EncodeHeaderValue(std::string_view value);

// "Name: v1, v2" ended by CRLF, folded at a budget of 76 characters (75 on continuation lines).
// `values` are already encoded. No values give "Name:" and CRLF.
std::string FoldHeaderField(std::string_view name, const std::vector<std::string>& values);

// Quoted-printable (RFC 2045) with hard line breaks as CRLF, produced in pieces: each Write
// appends whole encoded characters to `out` until it holds `limit` bytes or more, or the text
// ends. REQUIRES: `text` outlives the writer.
class QuotedPrintableWriter {
 public:
  explicit QuotedPrintableWriter(std::string_view text) : text_(text) {}

  // True while text is left to encode.
  bool Write(std::string& out, size_t limit);

 private:
  std::string_view text_;
  size_t at_ = 0;
  size_t line_length_ = 0;
};

// The quoted-printable form of the whole of `text`.
std::string EncodeQuotedPrintable(std::string_view text);

// Base64 (RFC 2045) in lines of 76 characters, each ended by CRLF, produced in pieces as
// QuotedPrintableWriter does. REQUIRES: `data` outlives the writer.
class Base64Writer {
 public:
  explicit Base64Writer(std::string_view data) : data_(data) {}

  // True while data is left to encode.
  bool Write(std::string& out, size_t limit);

 private:
  std::string_view data_;
  size_t at_ = 0;
};

// The base64 form of the whole of `data`.
std::string EncodeBase64(std::string_view data);

// RFC 5322 date-time in the zone's local time, e.g. "Wed, 02 Jan 2019 00:00:05 +0800".
std::string FormatDate(base::TimePoint when, const base::TimeZone& zone);

// The header block of `message`, through the empty line that ends it, Date taken at `when`.
std::string ComposeHeaders(const Message& message, base::TimePoint when,
                           const base::TimeZone& zone);

// True when `text` is a bare address as MAIL FROM and RCPT TO carry it: a dot-atom local part
// of printable ASCII atoms, "@", and a domain of letter-digit-hyphen labels or an address
// literal in brackets. No display name, blank, control character or non-ASCII byte.
bool IsAddrSpec(std::string_view text);

// Sender and recipients, duplicates dropped (exact text comparison). Fails for an address that
// IsAddrSpec refuses.
base::Result<Envelope> MakeEnvelope(const Message& message);

// SMTP dot-stuffing (RFC 5321 section 4.5.2) of a byte stream that arrives in pieces: a line
// that begins with "." gets a second one, wherever the pieces were cut.
class DotStuffer {
 public:
  void Append(std::string& out, std::string_view bytes);
  // CRLF unless the stream ended with one, then "." and CRLF.
  void Finish(std::string& out);

 private:
  bool line_start_ = true;
  char last_ = '\0';
  char before_last_ = '\0';
};

// `message` dot-stuffed and finished, in one piece.
std::string DotStuff(std::string_view message);

// The DATA payload of one message: the header block and the encoded body (with an HTML
// alternative, every part with its headers and boundaries), dot-stuffed and ended by the "."
// line. REQUIRES: `message` (its body and its HTML) outlives the writer.
class DataWriter {
 public:
  DataWriter(const Message& message, base::TimePoint when, const base::TimeZone& zone);

  // Appends the next piece, about `chunk` bytes, to `out`; true while more is to come.
  bool Next(std::string& out, size_t chunk);

 private:
  // The body in order: literal text (part headers and boundaries) and encoded content.
  struct Piece {
    enum class Kind { kLiteral, kQuotedPrintable, kBase64 } kind;
    std::string literal;
    std::string_view source;
  };
  std::vector<Piece> pieces_;
  size_t piece_ = 0;
  QuotedPrintableWriter qp_{{}};
  Base64Writer base64_{{}};
  bool piece_started_ = false;
  DotStuffer stuffer_;
  std::string scratch_;
  bool body_done_ = false;
};

}  // namespace platform::mail
