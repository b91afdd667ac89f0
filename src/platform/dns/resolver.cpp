#include "platform/dns/resolver.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

#include "platform/base/ascii.hpp"
#include "platform/base/errno_text.hpp"
#include "platform/dns/hosts_file.hpp"
#include "platform/dns/resolv_conf.hpp"

namespace platform::dns {
namespace {

using Clock = std::chrono::steady_clock;

// What identifies one version of a file; a missing file has a stamp of its own.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// Any failure of stat gives the default stamp, so a file that stays missing compares equal to
// itself and counts as unchanged.
FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size,
          int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The first IPv4 address of `addresses`, else the first one.
template <typename Range, typename Family>
auto PreferIpv4(const Range& addresses, Family family_of) -> decltype(&*addresses.begin()) {
  // The result points into the range, so the range must outlive it; it is null for an empty range.
  // Families IPv6, IPv4, IPv4 give the second element.
  decltype(&*addresses.begin()) first = nullptr;
  for (const auto& a : addresses) {
    if (family_of(a) == AF_INET) return &a;
    if (first == nullptr) first = &a;
  }
  return first;
}

void SetPort(Address& address, uint16_t port) {
  if (address.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
  }
}

Address FromSockaddr(const sockaddr* addr, socklen_t length) {
  Address out;
  out.length = std::min<socklen_t>(length, sizeof out.storage);
  std::memcpy(&out.storage, addr, out.length);
  return out;
}

// A numeric host, or the empty host (the loopback address, as getaddrinfo gives it for no
// name); nullopt for a name.
std::optional<Address> NumericAddress(const std::string& host) {
  if (host.empty()) {
    Address out;
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out.length = sizeof(sockaddr_in);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing the address once per type, and AI_NUMERICHOST
  // makes a name fail here instead of being looked up.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // A numeric host is of one family, so its first entry is the address.
  return FromSockaddr(list->ai_addr, list->ai_addrlen);
}

void InitAresLibrary() {
  // A no-op on this platform, but the library asks for it before the first channel.
  static std::once_flag once;
  std::call_once(once, [] { (void)::ares_library_init(ARES_LIB_INIT_ALL); });
}

struct ChannelDeleter {
  void operator()(ares_channeldata* channel) const { ::ares_destroy(channel); }
};
using ChannelPtr = std::unique_ptr<ares_channeldata, ChannelDeleter>;

struct AddrInfoDeleter {
  void operator()(ares_addrinfo* ai) const { ::ares_freeaddrinfo(ai); }
};
using AresAddrInfoPtr = std::unique_ptr<ares_addrinfo, AddrInfoDeleter>;

struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  AresAddrInfoPtr result;
};

// c-ares calls this with the query's outcome, possibly before ares_getaddrinfo has returned, and
// the result becomes the Answer's to free. It is noexcept because an exception must not pass
// through the C library's frames.
void OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) noexcept {
  auto* answer = static_cast<Answer*>(arg);
  answer->done = true;
  answer->status = status;
  answer->result.reset(result);
}

struct DnsAnswer {
  Address address;
  std::chrono::seconds ttl{0};
};

}  // namespace

struct Resolver::State {
  struct Entry {
    enum class Source { kNumeric, kHostsFile, kDns };
    std::string host;
    Source source;
    Address address;
    Clock::time_point expires;  // kDns only
  };

  explicit State(ResolverOptions o) : options(std::move(o)) {
    if (!options.now) options.now = [] { return Clock::now(); };
  }

  Result<Address> Resolve(const base::Endpoint& endpoint) {
    Result<Address> found = Lookup(endpoint.host);
    if (!found) return found;
    SetPort(*found, endpoint.port);
    return found;
  }

  Result<Address> Lookup(const std::string& host) {
    const Clock::time_point now = options.now();
    Entry* cached = Find(host);
    if (cached != nullptr && cached->source == Entry::Source::kNumeric) return cached->address;
    CheckHostsFile(now);
    // The check may have erased entries, which moves or destroys what the earlier pointer referred
    // to, so the entry is searched again.
    cached = Find(host);
    if (cached != nullptr) {
      // An entry with a TTL of 0 expires at the very instant it was stored under, so now < expires
      // is already false on the next call.
      if (cached->source != Entry::Source::kDns || now < cached->expires) return cached->address;
      std::erase_if(entries, [&](const Entry& e) { return &e == cached; });
    }
    if (std::optional<Address> numeric = NumericAddress(host)) {
      entries.push_back({host, Entry::Source::kNumeric, *numeric, {}});
      return *numeric;
    }
    std::optional<Address> listed = FromHostsFile(host);
    // "localhost" never goes to DNS (RFC 6761); a hosts file without it still has it.
    if (!listed && base::EqualsIgnoreAsciiCase(host, "localhost")) listed = NumericAddress("");
    if (listed) {
      entries.push_back({host, Entry::Source::kHostsFile, *listed, {}});
      return *listed;
    }
    Result<DnsAnswer> answer = AskDns(host);
    if (!answer) return answer.error();
    // now was read before the query, so the time DNS took counts against the TTL: with a TTL of 60
    // s and an answer after 5 s, the entry lasts 55 s more.
    entries.push_back({host, Entry::Source::kDns, answer->address, now + answer->ttl});
    return answer->address;
  }

  Entry* Find(const std::string& host) {
    for (Entry& e : entries) {
      if (base::EqualsIgnoreAsciiCase(e.host, host)) return &e;
    }
    return nullptr;
  }

  // Forgets every name answered by the hosts file or DNS once the file has changed: a name
  // added to it takes precedence over DNS from then on, as with the C library's own order.
  void CheckHostsFile(Clock::time_point now) {
    // With an interval of 1000 ms, a check at 0 ms lets a call at 400 ms pass without a stat, and
    // a call at 1000 ms looks again.
    if (hosts_checked && now - *hosts_checked < options.hosts_check_interval) return;
    hosts_checked = now;
    FileStamp stamp = StampOf(options.hosts_file);
    if (hosts_stamp && stamp == *hosts_stamp) return;
    hosts_stamp = stamp;
    std::erase_if(entries, [](const Entry& e) { return e.source != Entry::Source::kNumeric; });
  }

  std::optional<Address> FromHostsFile(const std::string& host) {
    std::ifstream in(options.hosts_file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<Address> addresses = HostsFileAddresses(text.str(), host);
    const Address* chosen = PreferIpv4(addresses, [](const Address& a) { return a.family(); });
    if (chosen == nullptr) return std::nullopt;
    return *chosen;
  }

  // The channel, made anew when the resolver configuration has changed since it was made (it
  // is looked at only when DNS is to be asked, at most once per TTL).
  //
  // c-ares reads the file's search domains and ndots itself, but it takes every nameserver
  // line, of the options only BIND's retrans: and retry:, and it doubles the time-out each
  // round over the servers. The servers and the wait are glibc's instead: the file's first
  // three nameservers, timeout:, attempts: and rotate (and RES_OPTIONS) are read here, c-ares
  // makes one round per query with `timeout` for each server, and AskDns makes the rounds.
  Result<ares_channeldata*> Channel() {
    FileStamp stamp = StampOf(options.resolv_conf);
    if (channel && stamp == channel_stamp) return channel.get();
    channel.reset();
    channel_stamp = stamp;
    InitAresLibrary();
    std::string text;
    if (std::ifstream in(options.resolv_conf, std::ios::binary); in) {
      std::ostringstream read;
      read << in.rdbuf();
      text = read.str();
    }
    const char* res_options = std::getenv("RES_OPTIONS");
    const ResolvConf conf = ParseResolvConf(text, res_options == nullptr ? "" : res_options);
    wait = conf.wait;
    ares_options o{};
    int mask = ARES_OPT_LOOKUPS | ARES_OPT_RESOLVCONF | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES |
               (wait.rotate ? ARES_OPT_ROTATE : ARES_OPT_NOROTATE);
    // DNS only: the hosts file is read above, under this resolver's own rule.
    char lookups[] = "b";
    o.lookups = lookups;
    std::string resolv_conf = options.resolv_conf;
    o.resolvconf_path = resolv_conf.data();
    o.timeout = static_cast<int>(std::chrono::milliseconds(wait.timeout).count());
    o.tries = 1;
    ares_channeldata* made = nullptr;
    int rc = ::ares_init_options(&made, &o, mask);
    if (rc != ARES_SUCCESS) return Error{std::string("dns: ") + ::ares_strerror(rc)};
    ChannelPtr owned(made);
    const std::vector<std::string>& servers =
        options.servers.empty() ? conf.nameservers : options.servers;
    if (!servers.empty()) {
      std::string csv;
      for (const std::string& s : servers) csv.append(csv.empty() ? "" : ",").append(s);
      rc = ::ares_set_servers_ports_csv(owned.get(), csv.c_str());
      if (rc != ARES_SUCCESS) {
        return Error{"dns: servers " + csv + ": " + ::ares_strerror(rc)};
      }
    }
    channel = std::move(owned);
    return channel.get();
  }

  Result<DnsAnswer> AskDns(const std::string& host) {
    const std::string prefix = "lookup " + host + ": ";
    Result<ares_channeldata*> ch = Channel();
    if (!ch) return Error{prefix + ch.error().text};
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    Answer answer;
    // One round over the servers per query; a round in which none answered is made again, up
    // to `attempts` rounds, as glibc does.
    for (int round = 1;; ++round) {
      answer = Answer{};
      ::ares_getaddrinfo(*ch, host.c_str(), nullptr, &hints, &OnAnswer, &answer);
      if (base::MaybeError error = Drive(*ch, answer); !error.ok()) {
        // The query must not answer later into `answer`, which is about to go.
        ::ares_cancel(*ch);
        return Error{prefix + error->text, error->code};
      }
      const bool unanswered = answer.status == ARES_ETIMEOUT || answer.status == ARES_ECONNREFUSED;
      if (!unanswered || round >= wait.attempts) break;
    }
    if (answer.status != ARES_SUCCESS || !answer.result) {
      return Error{prefix + ::ares_strerror(answer.status)};
    }
    std::vector<const ares_addrinfo_node*> nodes;
    for (const ares_addrinfo_node* n = answer.result->nodes; n != nullptr; n = n->ai_next) {
      if (n->ai_family == AF_INET || n->ai_family == AF_INET6) nodes.push_back(n);
    }
    const ares_addrinfo_node* const* chosen =
        PreferIpv4(nodes, [](const ares_addrinfo_node* n) { return n->ai_family; });
    if (chosen == nullptr) return Error{prefix + ::ares_strerror(ARES_ENODATA)};
    int ttl = (*chosen)->ai_ttl;
    for (const ares_addrinfo_cname* c = answer.result->cnames; c != nullptr; c = c->next) {
      ttl = std::min(ttl, c->ttl);
    }
    return DnsAnswer{FromSockaddr((*chosen)->ai_addr, (*chosen)->ai_addrlen),
                     std::chrono::seconds(std::max(ttl, 0))};
  }

  // Runs the channel's sockets until `answer` is in; c-ares keeps the time-out of each server.
  static base::MaybeError Drive(ares_channeldata* ch, const Answer& answer) {
    // Each round asks c-ares anew for its sockets and its next time-out, because processing may
    // open or close sockets. An answer that is already in skips the loop.
    while (!answer.done) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ::ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      nfds_t count = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events == 0) continue;
        fds[count++] = {socks[i], events, 0};
      }
      timeval limit{};
      timeval* tv = ::ares_timeout(ch, nullptr, &limit);
      // Microseconds round up, so 1 s and 1500 us give 1000 + 2499 / 1000 = 1002 ms; rounding down
      // would wake poll before the time-out is due and spin. Without a pending time-out the wait
      // is 1 s.
      const int ms = tv == nullptr ? 1000
                                   : static_cast<int>(std::min<long>(
                                         INT_MAX, tv->tv_sec * 1000 + (tv->tv_usec + 999) / 1000));
      const int ready = ::poll(fds, count, ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return base::Error{"poll: " + base::ErrnoText(errno), errno};
      }
      if (ready == 0) {
        ::ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
        continue;
      }
      for (nfds_t i = 0; i < count; ++i) {
        // Errors and hang-ups count as readable, so that c-ares reads the socket and learns of the
        // failure; ignored, they would make poll return at once again and again.
        const bool in = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool out = (fds[i].revents & POLLOUT) != 0;
        if (!in && !out) continue;
        ::ares_process_fd(ch, in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
    return std::nullopt;
  }

  ResolverOptions options;
  std::vector<Entry> entries;
  std::optional<Clock::time_point> hosts_checked;
  std::optional<FileStamp> hosts_stamp;
  ChannelPtr channel;
  FileStamp channel_stamp;
  WaitOptions wait;  // of the configuration the channel was made from
};

Resolver::Resolver(ResolverOptions options) : state_(std::make_unique<State>(std::move(options))) {}
// Defined here, as are the moves, because unique_ptr needs the complete State to destroy it. A
// moved-from Resolver has a null state_ and must not be asked to Resolve until it is assigned
// again.
Resolver::~Resolver() = default;
Resolver::Resolver(Resolver&&) noexcept = default;
Resolver& Resolver::operator=(Resolver&&) noexcept = default;

Result<Address> Resolver::Resolve(const base::Endpoint& endpoint) {
  return state_->Resolve(endpoint);
}

}  // namespace platform::dns
