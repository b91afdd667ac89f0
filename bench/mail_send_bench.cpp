// What one report mail costs in heap: a SendEmail of a 0.9 MB call-count report through a real
// SMTP server with STARTTLS (aiosmtpd under /usr/bin/python3), measured by a counting allocator
// that sees every malloc of the process, OpenSSL's included. The baseline is the body itself:
// `peak/body` is the delivery's peak heap above what it started with, divided by the body's
// size, so 1.0 would mean one more copy of the body. BM_SendEmail64 runs 64 deliveries at once
// (as many as report runs may mail at once), one body each, through one Mailer: `peak/body` is
// then per delivery, and `rss_mib` the process's peak resident set so far. `mailer_kib` is what
// the one Mailer built at start keeps (the trust roots), paid once per process, not per mail.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault/fault.hpp"
#include "service/conf/settings.hpp"
#include "service/util/sendemail.hpp"
#include "smtp_peers.hpp"

// --- A counting allocator: the C library's allocator, with the bytes in use and their peak ----

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<long> g_in_use{0};
std::atomic<long> g_peak{0};

void Count(void* pointer) {
  if (pointer == nullptr) return;
  const long now = g_in_use.fetch_add(static_cast<long>(malloc_usable_size(pointer))) +
                   static_cast<long>(malloc_usable_size(pointer));
  long peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void Uncount(void* pointer) {
  if (pointer != nullptr) g_in_use.fetch_sub(static_cast<long>(malloc_usable_size(pointer)));
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  void* p = __libc_malloc(size);
  Count(p);
  return p;
}
void* calloc(size_t count, size_t size) {
  void* p = __libc_calloc(count, size);
  Count(p);
  return p;
}
void* realloc(void* pointer, size_t size) {
  const long before = pointer ? static_cast<long>(malloc_usable_size(pointer)) : 0;
  void* p = __libc_realloc(pointer, size);
  if (p != nullptr || size == 0) g_in_use.fetch_sub(before);
  Count(p);
  return p;
}
void* memalign(size_t alignment, size_t size) {
  void* p = __libc_memalign(alignment, size);
  Count(p);
  return p;
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  *out = memalign(alignment, size);
  return *out == nullptr ? ENOMEM : 0;
}
void* valloc(size_t size) { return memalign(4096, size); }
void* pvalloc(size_t size) { return memalign(4096, (size + 4095) & ~size_t{4095}); }
void free(void* pointer) {
  Uncount(pointer);
  __libc_free(pointer);
}
}

namespace {

constexpr size_t kBodyBytes = 900 * 1000;

// A call-count report of about kBodyBytes: sections of a few hundred interfaces each.
std::string CounterReport() {
  std::string body;
  for (int system = 0; body.size() < kBodyBytes; ++system) {
    body += "\n系统名称 : service-" + std::to_string(system) + "\n";
    for (int member = 0; member < 301 && body.size() < kBodyBytes; ++member) {
      body += "GET /api/v1/orders/{id}/items/" + std::to_string(member) +
              " , 次数:" + std::to_string(1000 + member * 37) + "\n";
    }
  }
  return body;
}

testing_support::SmtpServer& Server() {
  static testing_support::SmtpServer server;
  return server;
}

conf::Settings SettingsFor(const testing_support::SmtpServer& server) {
  conf::Settings settings;
  settings.mail_server = "localhost:" + std::to_string(server.port());
  settings.mail_user = server.user();
  settings.mail_password = server.password();
  settings.mail_from = "reports@example.com";
  settings.mail_ca_file = server.ca_file();
  settings.counter_mail_to = {"a@example.com", "b@example.com"};
  settings.duration_mail_to = {"a@example.com"};
  return settings;
}

util::Mailer MakeMailer() {
  auto mailer = util::Mailer::Create(SettingsFor(Server()));
  if (!mailer) {
    std::fprintf(stderr, "mailer: %s\n", mailer.error().text.c_str());
    std::exit(1);
  }
  return std::move(*mailer);
}

void BM_SendEmail(benchmark::State& state) {
  const util::Mailer mailer = MakeMailer();
  const std::string body = CounterReport();
  long worst = 0;
  for (auto _ : state) {
    const long start = g_in_use.load();
    g_peak.store(start);
    util::SendEmail(mailer, "接口调用量20190102", body, mailer.counter_mail_to());
    worst = std::max(worst, g_peak.load() - start);
  }
  state.counters["body_kib"] = static_cast<double>(body.size()) / 1024;
  state.counters["peak_kib"] = static_cast<double>(worst) / 1024;
  state.counters["peak/body"] = static_cast<double>(worst) / static_cast<double>(body.size());
}
BENCHMARK(BM_SendEmail)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_SendEmail64(benchmark::State& state) {
  constexpr int kDeliveries = 64;
  const util::Mailer mailer = MakeMailer();
  const std::string report = CounterReport();
  long worst = 0;
  for (auto _ : state) {
    const long start = g_in_use.load();
    g_peak.store(start);
    std::vector<std::thread> senders;
    for (int i = 0; i < kDeliveries; ++i) {
      senders.push_back(platform::fault::StartThread("mail", [&mailer, &report] {
        const std::string body = report;  // each report run holds its own text
        util::SendEmail(mailer, "接口调用量20190102", body, mailer.counter_mail_to());
      }));
    }
    for (auto& sender : senders) sender.join();
    worst = std::max(worst, g_peak.load() - start);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_mib"] = static_cast<double>(worst) / (1024 * 1024);
  state.counters["peak/body"] =
      static_cast<double>(worst) / kDeliveries / static_cast<double>(report.size()) - 1;
  state.counters["rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_SendEmail64)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_MailerCreate(benchmark::State& state) {
  (void)Server();
  long kept = 0;
  for (auto _ : state) {
    const long start = g_in_use.load();
    const util::Mailer mailer = MakeMailer();
    kept = g_in_use.load() - start;
    benchmark::DoNotOptimize(&mailer);
  }
  state.counters["mailer_kib"] = static_cast<double>(kept) / 1024;
}
BENCHMARK(BM_MailerCreate)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
