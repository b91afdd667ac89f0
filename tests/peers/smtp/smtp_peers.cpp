/*
 * Starts two Python SMTP peers as child processes and exchanges data with them through files,
 * arguments and printed output. Both constructors make certificates first when asked to, start the
 * child with its output in the peer's own folder, and then read the port it reports. One peer gets
 * its settings as arguments and leaves a .json record and a .eml file per message in a spool
 * folder, which is polled and parsed back into structs. The other gets its whole behaviour as one
 * JSON script, written to disk before the child starts.
 */
#include "smtp_peers.hpp"

#include <algorithm>
#include <fstream>
#include <thread>

#include "platform/json/reader.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// A record needs two levels, the object and its arrays of strings, so this leaves room to spare.
constexpr int kMaxJsonDepth = 8;

// Renders a JSON array: a and b become ["a","b"], and an empty list becomes [].
std::string JsonStrings(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + JsonString(values[i]);
  return out + "]";
}

// A value of another kind is skipped and gives an empty string, so the reader stands after the
// value either way and the caller's loop can go on to the next key.
std::string ReadJsonString(platform::json::Reader& reader) {
  std::string out;
  platform::json::StringToken token;
  if (reader.PeekValue() != platform::json::ValueKind::kString) {
    reader.SkipValue();
    return out;
  }
  if (reader.ReadString(token)) platform::json::Unescape(token.raw, out);
  return out;
}

// Elements that are not strings become empty strings, so the positions of the others are kept.
std::vector<std::string> ReadJsonStrings(platform::json::Reader& reader) {
  std::vector<std::string> out;
  if (reader.PeekValue() != platform::json::ValueKind::kArray) {
    reader.SkipValue();
    return out;
  }
  for (bool more = reader.EnterArray(); more; more = reader.NextElement()) {
    out.push_back(ReadJsonString(reader));
  }
  return out;
}

// One record written by smtp_server.py; nullopt when it does not parse.
std::optional<ReceivedMail> ParseRecord(std::string_view text) {
  platform::json::Reader reader(text, kMaxJsonDepth);
  ReceivedMail mail;
  if (reader.PeekValue() != platform::json::ValueKind::kObject) return std::nullopt;
  std::string_view key;
  for (bool more = reader.EnterObject(key); more; more = reader.NextKey(key)) {
    // Copied before the value is read, so the name does not depend on what the key view points to.
    const std::string name(key);
    if (name == "mail_from") {
      mail.mail_from = ReadJsonString(reader);
    } else if (name == "rcpt_tos") {
      mail.rcpt_tos = ReadJsonStrings(reader);
    } else if (name == "mail_options") {
      mail.mail_options = ReadJsonStrings(reader);
    } else if (name == "auth") {
      mail.auth = ReadJsonString(reader);
    } else if (name == "subject") {
      mail.subject = ReadJsonString(reader);
    } else if (name == "body") {
      mail.body = ReadJsonString(reader);
    } else if (name == "header_names") {
      // The kind is part of the condition, so a "tls" value that is not a boolean falls through to
      // SkipValue and leaves the default, false.
      mail.header_names = ReadJsonStrings(reader);
    } else if (name == "tls" && reader.PeekValue() == platform::json::ValueKind::kBool) {
      reader.ReadBool(mail.tls);
    } else {
      reader.SkipValue();
    }
  }
  // The helpers above do not report errors themselves; a malformed record shows only here, after
  // the loop has ended.
  if (reader.failed()) return std::nullopt;
  return mail;
}

}  // namespace

SmtpServer::SmtpServer(Options options) : options_(std::move(options)) {
  fs::create_directories(dir_.path() / "spool");
  std::string mechanisms;
  // Joins with commas and no blank: the defaults give PLAIN,LOGIN,CRAM-MD5.
  for (const auto& m : options_.mechanisms) mechanisms += (mechanisms.empty() ? "" : ",") + m;
  // With no mechanisms the argument is a lone comma, so that --mechanisms is still followed by a
  // non-empty value.
  std::vector<std::string> argv = {
      kPython,        std::string(MIRABELT_SMTP_PEER_DIR) + "/smtp_server.py",
      "--host",       options_.host,
      "--spool",      (dir_.path() / "spool").string(),
      "--user",       options_.user,
      "--mechanisms", mechanisms.empty() ? "," : mechanisms};
  for (const auto& address : options_.refused_recipients)
    argv.insert(argv.end(), {"--refuse", address});
  if (options_.tls != SmtpTls::kNone) {
    certificates_ = MakeTestCertificates(dir_.path(), options_.certificate_names);
    argv.insert(argv.end(), {"--cert", certificates_->cert_file.string(), "--key",
                             certificates_->key_file.string()});
    if (options_.tls == SmtpTls::kImplicit) argv.push_back("--implicit");
  }
  // The password goes through the environment, which keeps it out of the child's command line.
  server_.emplace(Process::Options{.argv = argv,
                                   .env_set = {{"SMTP_PEER_PASSWORD", options_.password}},
                                   .output_dir = dir_.path()});
  port_ = ReadReportedPort(*server_, "smtp_server.py");
}

std::vector<ReceivedMail> SmtpServer::WaitForMessages(size_t count,
                                                      std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<fs::path> records;
  for (;;) {
    // Each round lists the whole folder again, so the paths of the round before must go or they
    // would be counted twice.
    records.clear();
    for (const auto& entry : fs::directory_iterator(dir_.path() / "spool")) {
      if (entry.path().extension() == ".json") records.push_back(entry.path());
    }
    // Tested after the scan, so even a zero timeout looks at the folder once. On time-out the
    // messages found so far are returned without an error.
    if (records.size() >= count || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  // A directory iterator has no defined order; arrival order comes from the record file names,
  // which must sort that way.
  std::sort(records.begin(), records.end());
  std::vector<ReceivedMail> out;
  for (const fs::path& path : records) {
    auto mail = ParseRecord(ReadFile(path));
    // A record that does not parse is left out although it counted above, so the result can be
    // shorter than count.
    if (!mail) continue;
    // replace_extension changes the path in place, hence the copy: x.json leads to x.eml beside
    // it.
    fs::path raw = path;
    mail->raw = ReadFile(raw.replace_extension(".eml"));
    out.push_back(std::move(*mail));
  }
  return out;
}

std::string SmtpServer::Log() const { return server_->Stdout() + server_->Stderr(); }

ScriptedSmtpPeer::ScriptedSmtpPeer(const SmtpScript& script, const std::string& host) {
  std::string json = "{\"greeting\":" + JsonStrings(script.greeting) +
                     ",\"default\":" + JsonStrings(script.fallback);
  // Without names the script has no "cert" and "key" entries, and ca_file() stays empty.
  if (!script.certificate_names.empty()) {
    certificates_ = MakeTestCertificates(dir_.path(), script.certificate_names);
    json += ",\"cert\":" + JsonString(certificates_->cert_file.string()) +
            ",\"key\":" + JsonString(certificates_->key_file.string());
  }
  json += ",\"rules\":[";
  for (size_t i = 0; i < script.rules.size(); ++i) {
    const ScriptRule& rule = script.rules[i];
    json += std::string(i ? "," : "") + "{\"match\":" + JsonString(rule.match) +
            ",\"reply\":" + JsonStrings(rule.reply) + ",\"action\":" + JsonString(rule.action) +
            ",\"raw\":" + JsonString(rule.raw) + ",\"after\":" + JsonStrings(rule.after) +
            ",\"once\":" + (rule.once ? "true" : "false") +
            ",\"trickle_ms\":" + std::to_string(rule.trickle_ms) + "}";
  }
  json += "]}";
  const fs::path script_file = dir_.path() / "script.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child is started to read it.
  std::ofstream(script_file) << json;
  peer_.emplace(
      Process::Options{.argv = {kPython, std::string(MIRABELT_SMTP_PEER_DIR) + "/scripted_smtp.py",
                                script_file.string(), host},
                       .output_dir = dir_.path()});
  port_ = ReadReportedPort(*peer_, "scripted_smtp.py");
}

}  // namespace testing_support
