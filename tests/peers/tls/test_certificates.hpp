#pragma once
// Throwaway certificates for TLS tests, made with /usr/bin/openssl when the test runs: a CA of
// the test's own, a server certificate it signs, and on request client certificates. EC keys,
// valid for two days. Nothing here is trusted outside the test that made it.

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// A test CA and one server certificate signed by it, as PEM files in one folder.
struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  std::filesystem::path ca_key_file;  // for MakeClientCertificate
};

// Makes the CA and a server certificate whose subject alternative names are `names`
// ("localhost", "127.0.0.1", "other.example": IP literals become IP entries) in `dir`.
// Throws std::runtime_error when openssl fails.
TestCertificates MakeTestCertificates(const std::filesystem::path& dir,
                                      const std::vector<std::string>& names);

// A client certificate (extended key usage clientAuth) with common name `name`, signed by the CA
// of `ca`, written to `dir`/<name>.pem and `dir`/<name>.key.
struct ClientCertificate {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
ClientCertificate MakeClientCertificate(const std::filesystem::path& dir,
                                        const TestCertificates& ca, const std::string& name);

}  // namespace testing_support
