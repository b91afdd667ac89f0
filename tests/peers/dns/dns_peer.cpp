/*
 * Runs a small DNS responder on a loopback UDP socket in its own thread. The constructor binds the
 * socket and makes a pipe, then starts the thread; Run polls both, counts each question and hands
 * it to Answer, which parses the bytes by hand and builds the reply. The name table, the silent
 * flag and the counter share one mutex, so a test's change holds from the next question answered.
 * Names are lowercased both when stored and when looked up. The destructor writes to the pipe to
 * end the loop, then joins the thread.
 */
#include "dns_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/base/ascii.hpp"

namespace testing_support {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;
constexpr size_t kHeader = 12;

uint16_t Read16(const std::string& s, size_t at) {
  // Each byte passes through uint8_t because a plain char may be signed, and 0xC0 would then
  // spread its sign over the upper bits. The caller must have checked that at + 1 lies inside the
  // string.
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}

std::string Lower(std::string name) {
  for (char& c : name) c = platform::base::AsciiLower(c);
  return name;
}

// Writes each label as a length byte and its text, then a zero byte: "a.example" becomes 1 "a" 7
// "example" 0.
std::string EncodeName(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<char>(dot - start));
    out.append(name, start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

}  // namespace

DnsPeer::DnsPeer() {
  fd_ = platform::base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("dns peer: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("dns peer: pipe failed");
  stop_read_ = platform::base::UniqueFd(pipe_fds[0]);
  stop_write_ = platform::base::UniqueFd(pipe_fds[1]);
  // Started last, because Run uses the socket and the pipe's read end at once.
  thread_ = std::thread([this] { Run(); });
}

DnsPeer::~DnsPeer() {
  // The byte only makes the pipe readable, which wakes poll in Run; its value is not looked at.
  char c = 0;
  (void)!::write(stop_write_.get(), &c, 1);
  thread_.join();
}

void DnsPeer::Set(const std::string& name, std::vector<Record> records) {
  platform::base::MutexLock lock(mu_);
  // Replaces the whole entry, so an earlier alias is gone. An empty list still leaves the name
  // present: it then answers with no records and code 0, not NXDOMAIN.
  names_[Lower(name)] = Entry{std::move(records), "", 0};
}

void DnsPeer::Alias(const std::string& name, const std::string& target, uint32_t ttl) {
  platform::base::MutexLock lock(mu_);
  names_[Lower(name)] = Entry{{}, Lower(target), ttl};
}

void DnsPeer::Remove(const std::string& name) {
  platform::base::MutexLock lock(mu_);
  names_.erase(Lower(name));
}

void DnsPeer::Run() {
  std::string buf(4096, '\0');
  while (true) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so a stop wins even while questions are queued.
    if (fds[1].revents != 0) return;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // MSG_DONTWAIT matters because poll can report a datagram that the kernel then drops; a
    // blocking read would leave the stop pipe unwatched.
    ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    {
      // The lock ends with this block because Answer takes the same mutex itself.
      platform::base::MutexLock lock(mu_);
      ++questions_;
      if (silent_) continue;
    }
    std::string reply = Answer(buf.substr(0, static_cast<size_t>(n)));
    if (reply.empty()) continue;
    (void)::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   from_len);
  }
}

std::string DnsPeer::Answer(const std::string& query) {
  // 17 bytes is the least a query can have: the header, a zero byte for the root name, two bytes
  // of type and two of class. An empty result means that no reply is sent.
  if (query.size() < kHeader + 5 || Read16(query, 4) != 1) return "";
  // The question's name, as text, and where the question ends.
  std::string name;
  size_t at = kHeader;
  while (at < query.size() && query[at] != '\0') {
    const size_t len = static_cast<uint8_t>(query[at]);
    // Lengths above 63 are compression pointers or reserved forms, which are not followed here.
    // The second test keeps the byte after the label inside the query for the next round.
    if (len > 63 || at + 1 + len >= query.size()) return "";
    if (!name.empty()) name.push_back('.');
    name.append(query, at + 1, len);
    at += 1 + len;
  }
  if (at + 5 > query.size()) return "";
  const uint16_t qtype = Read16(query, at + 1);
  const size_t question_end = at + 5;
  const uint16_t flags = Read16(query, 2);
  const bool standard_query = ((flags >> 11) & 0xf) == 0 && (flags & 0x8000) == 0;

  std::string answers;
  uint16_t count = 0;
  uint16_t rcode = 0;
  if (!standard_query) {
    rcode = 4;  // not implemented
  } else {
    platform::base::MutexLock lock(mu_);
    std::string owner = Lower(name);
    auto it = names_.find(owner);
    // A compression pointer: the top two bits are set and the rest is offset 12, where the name
    // starts right after the header.
    std::string owner_wire = std::string("\xC0\x0C", 2);  // the question's name
    if (it != names_.end() && !it->second.alias_of.empty()) {
      const std::string target = EncodeName(it->second.alias_of);
      answers += owner_wire;
      Put16(answers, kTypeCname);
      Put16(answers, kClassIn);
      Put32(answers, it->second.alias_ttl);
      Put16(answers, static_cast<uint16_t>(target.size()));
      answers += target;
      ++count;
      // The records that follow belong to the target, so they carry its name in full. Only one
      // step is taken: a target that is itself an alias adds no records, and an unknown one gives
      // NXDOMAIN beside the CNAME.
      owner_wire = target;
      it = names_.find(it->second.alias_of);
    }
    if (it == names_.end()) {
      rcode = 3;  // NXDOMAIN
    } else {
      for (const Record& r : it->second.records) {
        in6_addr v6{};
        in_addr v4{};
        std::string rdata;
        uint16_t type = 0;
        // The literal's form decides the record type, and inet_pton already writes network byte
        // order. Text that is neither form keeps type 0, which matches no A or AAAA question.
        if (::inet_pton(AF_INET, r.address.c_str(), &v4) == 1) {
          type = kTypeA;
          rdata.assign(reinterpret_cast<const char*>(&v4), sizeof v4);
        } else if (::inet_pton(AF_INET6, r.address.c_str(), &v6) == 1) {
          type = kTypeAaaa;
          rdata.assign(reinterpret_cast<const char*>(&v6), sizeof v6);
        }
        if (type != qtype) continue;
        answers += owner_wire;
        Put16(answers, type);
        Put16(answers, kClassIn);
        Put32(answers, r.ttl);
        Put16(answers, static_cast<uint16_t>(rdata.size()));
        answers += rdata;
        ++count;
      }
    }
  }
  std::string reply = query.substr(0, 2);
  // Response, the query's opcode and RD bit, recursion available, and the code.
  Put16(reply, static_cast<uint16_t>(0x8000 | (flags & 0x7900) | 0x0080 | rcode));
  Put16(reply, 1);
  Put16(reply, count);
  Put16(reply, 0);
  Put16(reply, 0);
  // The question must directly follow the 12 header bytes, since the pointer in the answers refers
  // to that offset. Whatever the query holds after it, such as an EDNS record, is left out.
  reply.append(query, kHeader, question_end - kHeader);
  reply += answers;
  return reply;
}

void DnsPeer::Silence() {
  platform::base::MutexLock lock(mu_);
  silent_ = true;
}

size_t DnsPeer::Questions() const {
  platform::base::MutexLock lock(mu_);
  return questions_;
}

}  // namespace testing_support
