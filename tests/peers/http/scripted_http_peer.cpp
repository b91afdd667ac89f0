/*
 * Turns a list of answers into a JSON script, starts a Python child that serves it, and reads back
 * what the child leaves. The constructor fills a temporary folder with the script, and with
 * certificates when names are given, before it starts the child and waits for its port. Later
 * calls read the child's standard output or the request files in that folder.
 */
#include "scripted_http_peer.hpp"

#include <fstream>

namespace testing_support {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string AnswerJson(const HttpAnswer& a) {
  std::string headers = "[";
  for (size_t i = 0; i < a.headers.size(); ++i) {
    // Headers go out as a list of pairs, not as an object, so their order and repeated names
    // survive.
    headers += std::string(i ? "," : "") + "[" + JsonString(a.headers[i].first) + "," +
               JsonString(a.headers[i].second) + "]";
  }
  headers += "]";
  return "{\"status\":" + std::to_string(a.status) + ",\"reason\":" + JsonString(a.reason) +
         ",\"headers\":" + headers + ",\"body\":" + JsonString(a.body) +
         ",\"chunked\":" + (a.chunked ? "true" : "false") +
         ",\"close\":" + (a.close ? "true" : "false") + ",\"action\":" + JsonString(a.action) +
         ",\"raw\":" + JsonString(a.raw) + "}";
}

}  // namespace

ScriptedHttpPeer::ScriptedHttpPeer(const std::vector<HttpAnswer>& answers,
                                   const std::vector<std::string>& certificate_names) {
  std::string json = "{\"answers\":[";
  for (size_t i = 0; i < answers.size(); ++i) json += (i ? "," : "") + AnswerJson(answers[i]);
  json += "]";
  if (!certificate_names.empty()) {
    certificates_ = MakeTestCertificates(dir_.path(), certificate_names);
    json += ",\"cert\":" + JsonString(certificates_->cert_file.string()) +
            ",\"key\":" + JsonString(certificates_->key_file.string());
  }
  json += "}";
  const std::filesystem::path script = dir_.path() / "script.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child can read it.
  std::ofstream(script) << json;
  std::filesystem::create_directories(dir_.path() / "requests");
  // The member is optional so that the child can start here, after the files and folders its
  // arguments name exist.
  peer_.emplace(
      Process::Options{.argv = {kPython, std::string(MIRABELT_HTTP_PEER_DIR) + "/scripted_http.py",
                                script.string(), (dir_.path() / "requests").string()},
                       .output_dir = dir_.path()});
  port_ = ReadReportedPort(*peer_, "scripted_http.py");
}

int ScriptedHttpPeer::Connections() const {
  const std::string out = Transcript();
  int n = 0;
  for (size_t at = out.find("CONNECT "); at != std::string::npos; at = out.find("CONNECT ", at + 1))
    ++n;
  return n;
}

std::string ScriptedHttpPeer::RequestHead(int n) const {
  return ReadFile(dir_.path() / "requests" / ("request-" + std::to_string(n) + ".head"));
}

std::string ScriptedHttpPeer::RequestBody(int n) const {
  return ReadFile(dir_.path() / "requests" / ("request-" + std::to_string(n) + ".body"));
}

}  // namespace testing_support
