/*
 * Makes short-lived certificates by running the openssl program, with all results left as files in
 * the caller's folder. The CA comes first, since its certificate and key sign everything else;
 * server and client certificates then take the same path of key and request, extension file, and
 * signature, and differ only in their names and extensions. A failing openssl run ends the whole
 * operation with an exception.
 */
#include "test_certificates.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include "support.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOpenssl = "/usr/bin/openssl";

// The program path is put in front, so args[1] in the message is the subcommand, such as "req".
// The caller must pass at least that.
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

// -nodes leaves the private key unencrypted, so openssl asks for no passphrase.
const std::vector<std::string>& EcKey() {
  static const std::vector<std::string> args = {"-newkey", "ec", "-pkeyopt",
                                                "ec_paramgen_curve:prime256v1", "-nodes"};
  return args;
}

// A key and a certificate for `subject`, signed by the CA, with the extensions in `extensions`.
void SignedCertificate(const fs::path& dir, const TestCertificates& ca, const std::string& subject,
                       const std::string& extensions, const fs::path& cert_file,
                       const fs::path& key_file) {
  const fs::path csr = fs::path(cert_file).replace_extension(".csr");
  const fs::path ext_file = fs::path(cert_file).replace_extension(".ext");
  std::vector<std::string> request = {
      "req", "-subj", "/CN=" + subject, "-keyout", key_file.string(), "-out", csr.string()};
  request.insert(request.end(), EcKey().begin(), EcKey().end());
  Openssl(request);
  {
    // The inner block closes the stream, so the extensions are on disk before openssl reads them.
    std::ofstream ext(ext_file);
    ext << extensions;
  }
  // The serial file is created on first use and carried on afterwards, so certificates signed with
  // the same folder get different serial numbers.
  Openssl({"x509", "-req", "-days", "2", "-in", csr.string(), "-CA", ca.ca_file.string(), "-CAkey",
           ca.ca_key_file.string(), "-CAcreateserial", "-CAserial", (dir / "ca.srl").string(),
           "-extfile", ext_file.string(), "-out", cert_file.string()});
}

}  // namespace

TestCertificates MakeTestCertificates(const fs::path& dir, const std::vector<std::string>& names) {
  // All four members are paths, so a wrong order here would still compile: CA certificate, server
  // certificate, server key, CA key.
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "ca.key"};
  std::vector<std::string> ca = {"req",     "-x509",
                                 "-days",   "2",
                                 "-subj",   "/CN=mirabelt test CA",
                                 "-keyout", out.ca_key_file.string(),
                                 "-out",    out.ca_file.string(),
                                 "-addext", "basicConstraints=critical,CA:TRUE",
                                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
  ca.insert(ca.end(), EcKey().begin(), EcKey().end());
  Openssl(ca);
  std::string extensions =
      "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=";
  for (size_t i = 0; i < names.size(); ++i) {
    extensions += std::string(i ? "," : "") + (IsIpLiteral(names[i]) ? "IP:" : "DNS:") + names[i];
  }
  extensions += "\n";
  // The first name is also the common name; an empty list throws std::out_of_range here.
  SignedCertificate(dir, out, names.at(0), extensions, out.cert_file, out.key_file);
  return out;
}

ClientCertificate MakeClientCertificate(const fs::path& dir, const TestCertificates& ca,
                                        const std::string& name) {
  // In the CA's own folder the name must not be "ca" or "server", whose files would be
  // overwritten.
  ClientCertificate out{dir / (name + ".pem"), dir / (name + ".key")};
  SignedCertificate(dir, ca, name, "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n",
                    out.cert_file, out.key_file);
  return out;
}

}  // namespace testing_support
