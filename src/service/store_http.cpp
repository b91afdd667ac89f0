/*
 * Builds the HttpStore for the configured URL and adapts the line-protocol HTTP writer to
 * StoreWriter. MakeHttpStore checks the URL, sets up TLS where needed and stores a factory in
 * new_writer. Each writer from that factory has its own options, while all of them share the
 * store's TLS context.
 */
#include "service/store_http.hpp"

#include <utility>

#include "platform/lineproto/http_writer.hpp"

namespace service {
namespace {

namespace lp = platform::lineproto;
namespace base = platform::base;

class HttpStoreWriter final : public StoreWriter {
 public:
  explicit HttpStoreWriter(lp::HttpWriterOptions options) : writer_(std::move(options)) {}

  StoreOutcome Write(std::string_view lines) override {
    lp::WriteOutcome outcome = writer_.Write(lines);
    StoreOutcome out;
    // There is no default case: a kind without its own case would leave out.kind at its initial
    // kStored, so a new kind needs a case here.
    switch (outcome.kind) {
      case lp::WriteOutcome::Kind::kStored:
        out.kind = StoreOutcome::Kind::kStored;
        break;
      case lp::WriteOutcome::Kind::kRetry:
        out.kind = StoreOutcome::Kind::kRetry;
        break;
      case lp::WriteOutcome::Kind::kRefused:
        out.kind = StoreOutcome::Kind::kRefused;
        break;
      case lp::WriteOutcome::Kind::kTooLarge:
        out.kind = StoreOutcome::Kind::kTooLarge;
        break;
    }
    out.status = outcome.status;
    out.text = std::move(outcome.text);
    out.dropped = outcome.dropped;
    return out;
  }

 private:
  lp::HttpWriter writer_;
};

}  // namespace

base::Result<std::unique_ptr<HttpStore>> MakeHttpStore(const conf::Settings& settings) {
  base::Result<lp::WriteUrl> url = lp::ParseWriteUrl(settings.influx_url);
  if (!url) return base::Error{"MIRABELT_INFLUX_URL: " + url.error().text};
  auto store = std::make_unique<HttpStore>();
  // For a plain http URL store->tls stays null, and so does the pointer handed to the writers.
  if (url->https) {
    base::Result<platform::net::TlsClientContext> context =
        platform::net::TlsClientContext::WithSystemRoots();
    if (!context) return base::Error{"MIRABELT_INFLUX_URL: TLS: " + context.error().text};
    if (!settings.influx_ca_file.empty()) {
      if (base::MaybeError error = context->AddRootsFrom(settings.influx_ca_file); !error.ok()) {
        return base::Error{"MIRABELT_INFLUX_CA_FILE: " + settings.influx_ca_file + ": " +
                           error->text};
      }
    }
    // The context moves to the heap before its address is taken below. The writers keep that raw
    // pointer, so the store must outlive them.
    store->tls = std::make_unique<platform::net::TlsClientContext>(std::move(*context));
  }
  lp::HttpWriterOptions options{.url = std::move(*url),
                                .token = settings.influx_token,
                                .user = settings.influx_user,
                                .password = settings.influx_password,
                                .tls = store->tls.get()};
  // The lambda keeps the options and copies them on each call, so it can make any number of
  // writers.
  store->new_writer = [options = std::move(options)] {
    return std::make_unique<HttpStoreWriter>(options);
  };
  store->batch.max_points = static_cast<size_t>(settings.influx_batch_points);
  store->batch.flush = settings.influx_flush;
  store->stop_timeout = settings.stop_timeout;
  return store;
}

}  // namespace service
