#pragma once
// A self-signed certificate for a loopback TLS server in tests: the certificate is its own authority,
// so a client given it as its trusted authorities (HttpClientOptions::ca_file) accepts the server.

#include <filesystem>
#include <string>

namespace corvane::support {

struct TestCertificate {
  std::filesystem::path certificate;  // PEM; also the authority file for clients
  std::filesystem::path private_key;  // PEM
};

// Writes a fresh key and a certificate for the IP address `ip` (e.g. "127.0.0.1") into `dir`.
TestCertificate make_test_certificate(const std::filesystem::path& dir, const std::string& ip);

}  // namespace corvane::support
