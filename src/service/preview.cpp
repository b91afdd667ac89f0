/*
 * Answers an HTTP request for a report by composing it for the asked day and returning it as text
 * or HTML. The handler checks the day first, picks the form from the Accept header, and runs the
 * report on a worker, or in its own thread when the context has no workers. A worker hands its
 * result back through a promise on which the handler waits. A failed Redis read travels inside the
 * result as redis_error rather than as an exception, and is answered with 503.
 */
#include "service/preview.hpp"

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/ascii.hpp"
#include "platform/base/quote.hpp"
#include "service/interface.hpp"
#include "service/report_html.hpp"

namespace service {
namespace {

constexpr int kBadRequest = 400;
constexpr int kUnavailable = 503;
constexpr size_t kDayDigits = 8;
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// The value of query parameter `name` in `target`, as sent; nullopt when absent.
std::optional<std::string_view> QueryValue(std::string_view target, std::string_view name) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  // A fragment ends the query; without a '#', find gives npos and substr keeps everything.
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t equals = pair.find('=');
    // The first match decides, and nothing is percent-decoded. A bare "?day" yields an empty
    // value, not nullopt; PreviewDay turns both down.
    if (pair.substr(0, equals) == name) {
      return equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    }
    // This exit is needed: npos + 1 wraps to 0, and remove_prefix(0) would repeat the last pair
    // for ever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Checks the form only, not the calendar: 20191399 passes.
bool IsDayStamp(std::string_view day) {
  if (day.size() != kDayDigits) return false;
  for (char c : day) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool WantsHtml(std::string_view accept) {
  std::string lower(accept);
  for (char& c : lower) c = platform::base::AsciiLower(c);
  return lower.find("text/html") != std::string::npos;
}

void Answer(platform::http::Response& response, int status, std::string_view type,
            std::string body) {
  response.status = status;
  response.SetHeader("Content-Type", std::string(type));
  response.body = std::move(body);
}

// What a preview run hands back: the body, or the reader's fault.
struct Preview {
  std::string body;
  std::optional<std::string> redis_error;
};

Preview RunPreview(const Context& context, Report report, const std::string& day, bool html) {
  ReportRun run(context.report_stats, report, Trigger::kPreview);
  Preview out;
  // Only a runtime_error becomes redis_error; other exceptions leave this function, and on a
  // worker they reach the handler through the promise.
  try {
    // HTML is built from the composed sections, so they are asked for only then; the text form
    // needs just the composed text.
    ComposedReport composed =
        ComposeReport(context, report, day, html ? ReportForms::kTextAndModel : ReportForms::kText,
                      ReportDeadline(context));
    if (html) {
      // Charts are embedded as data: URIs because a page outside a mail has no attached parts for
      // cid: links to name.
      out.body = RenderReportHtml(composed.title, composed.sections,
                                  static_cast<size_t>(context.settings.mail_html_charts),
                                  ImageLinks::kDataUri)
                     .html;
    } else {
      out.body = std::move(composed.text);
    }
  } catch (const std::runtime_error& error) {
    // The scan's fault: the run ends "redis_error", and the client gets the reader's text.
    out.redis_error = error.what();
    return out;
  }
  // Reached only when composing and rendering both succeeded, since the redis_error path has
  // returned already.
  run.Mailing();
  run.Sent();
  return out;
}

}  // namespace

std::optional<std::string> PreviewDay(std::string_view target) {
  const std::optional<std::string_view> day = QueryValue(target, "day");
  if (!day || !IsDayStamp(*day)) return std::nullopt;
  return std::string(*day);
}

platform::http::Handler PreviewHandler(const Context& context, Report report) {
  return [&context, report](const platform::http::Request& request,
                            platform::http::Response& response) {
    const std::optional<std::string> day = PreviewDay(request.target);
    if (!day) {
      // The value is looked up again to tell a missing day, shown as "none", from a malformed one,
      // which is quoted back.
      const std::optional<std::string_view> sent = QueryValue(request.target, "day");
      Answer(response, kBadRequest, kTextType,
             "day: want eight digits YYYYMMDD in ?day=, got " +
                 (sent ? platform::base::Quote(*sent) : std::string("none")) + "\n");
      return;
    }
    const bool html = WantsHtml(request.Header("Accept"));
    const std::string& day_text = *day;
    Preview preview;
    if (context.report_workers == nullptr) {
      preview = RunPreview(context, report, day_text, html);
    } else {
      auto promise = std::make_shared<std::promise<Preview>>();
      std::future<Preview> result = promise->get_future();
      platform::base::MaybeError refused =
          context.report_workers->Submit([&context, report, day_text, html, promise] {
            try {
              promise->set_value(RunPreview(context, report, day_text, html));
            } catch (...) {
              promise->set_exception(std::current_exception());
            }
          });
      // A refused task never runs, so this has to come before get(), which would wait for a value
      // nobody sets.
      if (!refused.ok()) {
        Answer(response, kUnavailable, kTextType, refused->text + "\n");
        return;
      }
      try {
        preview = result.get();
      } catch (const std::future_error&) {
        // The queue stopped and dropped the run unrun.
        Answer(response, kUnavailable, kTextType, "report workers stopped\n");
        return;
      }
    }
    if (preview.redis_error) {
      Answer(response, kUnavailable, kTextType, *preview.redis_error + "\n");
      return;
    }
    Answer(response, 200, html ? kHtmlType : kTextType, std::move(preview.body));
  };
}

}  // namespace service
