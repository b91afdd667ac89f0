#pragma once
// The mail composer: one plain-text message as the bytes sent after DATA, and the envelope
// taken from it. Header values go through RFC 2047 Q encoding (UTF-8) and RFC 5322 folding at
// 76 characters; the body is quoted-printable with CRLF line ends. Pure functions, except that
// the Date header reads the clock and zone that the caller passes in.
//
// Thread safety: no shared state; call from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.hpp"
#include "platform/base/result.hpp"

namespace platform::mail {

// One plain-text mail. `from` and each of `to` are bare addresses; `body` uses any of LF, CR
// and CRLF as line ends.
struct Message {
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::string body;
};

// Who the mail goes to on the wire: the sender of MAIL FROM and each distinct recipient once,
// in the order of first appearance.
struct Envelope {
  std::string sender;
  std::vector<std::string> recipients;
};

// A value of printable ASCII and tabs, unchanged; anything else as encoded words
// "=?UTF-8?q?...?=" of at most 63 characters between the delimiters, separated by one blank,
// never splitting the bytes of one UTF-8 character.
std::string EncodeHeaderValue(std::string_view value);

// "Name: v1, v2" ended by CRLF, folded at a budget of 76 characters (75 on continuation lines).
// `values` are already encoded. No values give "Name:" and CRLF.
std::string FoldHeaderField(std::string_view name, const std::vector<std::string>& values);

// The quoted-printable form of `text` (RFC 2045) with hard line breaks as CRLF.
std::string EncodeQuotedPrintable(std::string_view text);

// RFC 5322 date-time in the zone's local time, e.g. "Wed, 02 Jan 2019 00:00:05 +0800".
std::string FormatDate(base::TimePoint when, const base::TimeZone& zone);

// The whole message as sent after DATA (before dot-stuffing), Date taken at `when`.
std::string ComposeMessage(const Message& message, base::TimePoint when,
                           const base::TimeZone& zone);

// The address of "addr@domain" or "Name <addr@domain>". Fails for anything that could not go
// into a MAIL FROM or RCPT TO command as one address (blanks, controls, angle brackets, no '@').
base::Result<std::string> ParseAddress(std::string_view value);

// Sender and recipients, duplicates dropped (exact text comparison).
base::Result<Envelope> MakeEnvelope(const Message& message);

// The DATA payload: `message` dot-stuffed, then CRLF (unless it already ends so), "." and CRLF.
std::string DotStuff(std::string_view message);

}  // namespace platform::mail
