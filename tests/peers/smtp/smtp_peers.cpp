#include "smtp_peers.hpp"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr auto kPollInterval = std::chrono::milliseconds(20);

void Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), kOpenssl);
  const auto status = RunCommand(args);
  if (!status || *status != 0) {
    throw std::runtime_error("openssl " + args[1] + " failed");
  }
}

bool IsIpLiteral(const std::string& name) {
  return name.find(':') != std::string::npos ||
         std::all_of(name.begin(), name.end(), [](char c) { return c == '.' || isdigit(c); });
}

// Waits for "PORT <n>" on the child's standard output.
int ReadPort(Process& process, const std::string& what) {
  if (!process.WaitForStdout("\n")) {
    throw std::runtime_error(what + " did not come up: " + process.Stderr());
  }
  const std::string out = process.Stdout();
  const size_t at = out.find("PORT ");
  if (at == std::string::npos) throw std::runtime_error(what + " printed no port: " + out);
  return std::stoi(out.substr(at + 5));
}

std::vector<std::string> Strings(const rapidjson::Value& array) {
  std::vector<std::string> out;
  if (!array.IsArray()) return out;
  for (const auto& v : array.GetArray()) {
    if (v.IsString()) out.emplace_back(v.GetString(), v.GetStringLength());
  }
  return out;
}

std::string String(const rapidjson::Value& object, const char* key) {
  auto it = object.FindMember(key);
  if (it == object.MemberEnd() || !it->value.IsString()) return "";
  return {it->value.GetString(), it->value.GetStringLength()};
}

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteStrings(JsonWriter& w, const char* key, const std::vector<std::string>& values) {
  w.Key(key);
  w.StartArray();
  for (const auto& v : values) w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
  w.EndArray();
}

void WriteString(JsonWriter& w, const char* key, const std::string& value) {
  w.Key(key);
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

}  // namespace

TestCertificates MakeTestCertificates(const fs::path& dir, const std::vector<std::string>& names) {
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const fs::path ca_key = dir / "ca.key";
  const fs::path csr = dir / "server.csr";
  const fs::path extensions = dir / "server.ext";
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req",     "-x509",
                                 "-days",   "2",
                                 "-subj",   "/CN=mirabelt test CA",
                                 "-keyout", ca_key.string(),
                                 "-out",    out.ca_file.string(),
                                 "-addext", "basicConstraints=critical,CA:TRUE",
                                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
  ca.insert(ca.end(), ec_key.begin(), ec_key.end());
  Openssl(ca);
  std::vector<std::string> request = {
      "req", "-subj", "/CN=" + names.at(0), "-keyout", out.key_file.string(), "-out", csr.string()};
  request.insert(request.end(), ec_key.begin(), ec_key.end());
  Openssl(request);
  {
    std::ofstream ext(extensions);
    ext << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=";
    for (size_t i = 0; i < names.size(); ++i) {
      ext << (i ? "," : "") << (IsIpLiteral(names[i]) ? "IP:" : "DNS:") << names[i];
    }
    ext << "\n";
  }
  Openssl({"x509", "-req", "-days", "2", "-in", csr.string(), "-CA", out.ca_file.string(), "-CAkey",
           ca_key.string(), "-CAcreateserial", "-extfile", extensions.string(), "-out",
           out.cert_file.string()});
  return out;
}

SmtpServer::SmtpServer(Options options) : options_(std::move(options)) {
  fs::create_directories(dir_.path() / "spool");
  std::string mechanisms;
  for (const auto& m : options_.mechanisms) mechanisms += (mechanisms.empty() ? "" : ",") + m;
  std::vector<std::string> argv = {
      kPython,        std::string(MIRABELT_SMTP_PEER_DIR) + "/smtp_server.py",
      "--host",       options_.host,
      "--spool",      (dir_.path() / "spool").string(),
      "--user",       options_.user,
      "--mechanisms", mechanisms.empty() ? "," : mechanisms};
  if (options_.tls == SmtpTls::kStartTls) {
    certificates_ = MakeTestCertificates(dir_.path(), options_.certificate_names);
    argv.insert(argv.end(), {"--cert", certificates_->cert_file.string(), "--key",
                             certificates_->key_file.string()});
  }
  server_.emplace(Process::Options{.argv = argv,
                                   .env_set = {{"SMTP_PEER_PASSWORD", options_.password}},
                                   .output_dir = dir_.path()});
  port_ = ReadPort(*server_, "smtp_server.py");
}

std::vector<ReceivedMail> SmtpServer::WaitForMessages(size_t count,
                                                      std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<fs::path> records;
  for (;;) {
    records.clear();
    for (const auto& entry : fs::directory_iterator(dir_.path() / "spool")) {
      if (entry.path().extension() == ".json") records.push_back(entry.path());
    }
    if (records.size() >= count || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  std::sort(records.begin(), records.end());
  std::vector<ReceivedMail> out;
  for (const fs::path& path : records) {
    rapidjson::Document doc;
    const std::string text = ReadFile(path);
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) continue;
    ReceivedMail mail;
    mail.mail_from = String(doc, "mail_from");
    mail.rcpt_tos = Strings(doc["rcpt_tos"]);
    mail.mail_options = Strings(doc["mail_options"]);
    mail.tls = doc.HasMember("tls") && doc["tls"].IsBool() && doc["tls"].GetBool();
    mail.auth = String(doc, "auth");
    mail.subject = String(doc, "subject");
    mail.body = String(doc, "body");
    mail.header_names = Strings(doc["header_names"]);
    fs::path raw = path;
    mail.raw = ReadFile(raw.replace_extension(".eml"));
    out.push_back(std::move(mail));
  }
  return out;
}

std::string SmtpServer::Log() const { return server_->Stdout() + server_->Stderr(); }

ScriptedSmtpPeer::ScriptedSmtpPeer(const SmtpScript& script, const std::string& host) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  WriteStrings(w, "greeting", script.greeting);
  WriteStrings(w, "default", script.fallback);
  if (!script.certificate_names.empty()) {
    certificates_ = MakeTestCertificates(dir_.path(), script.certificate_names);
    WriteString(w, "cert", certificates_->cert_file.string());
    WriteString(w, "key", certificates_->key_file.string());
  }
  w.Key("rules");
  w.StartArray();
  for (const ScriptRule& rule : script.rules) {
    w.StartObject();
    WriteString(w, "match", rule.match);
    WriteStrings(w, "reply", rule.reply);
    WriteString(w, "action", rule.action);
    WriteString(w, "raw", rule.raw);
    WriteStrings(w, "after", rule.after);
    w.Key("once");
    w.Bool(rule.once);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  const fs::path script_file = dir_.path() / "script.json";
  std::ofstream(script_file) << buffer.GetString();
  peer_.emplace(
      Process::Options{.argv = {kPython, std::string(MIRABELT_SMTP_PEER_DIR) + "/scripted_smtp.py",
                                script_file.string(), host},
                       .output_dir = dir_.path()});
  port_ = ReadPort(*peer_, "scripted_smtp.py");
}

}  // namespace testing_support
