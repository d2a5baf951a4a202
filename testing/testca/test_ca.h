#ifndef TESTING_TESTCA_TEST_CA_H_
#define TESTING_TESTCA_TEST_CA_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace testca {

using SysTime = std::chrono::sys_seconds;

// What one server certificate says: the names it is valid for (DNS names, or IP literals that go
// into the IP address entries) and when.
struct LeafOptions {
  std::vector<std::string> names;
  SysTime not_before;
  SysTime not_after;
  // The extended key usages, as openssl names them ("clientAuth" for a node's client certificate).
  std::string usage = "serverAuth";
};

// A PEM certificate and its key, written to files for the servers the tests start.
struct Issued {
  std::string cert_file;
  std::string key_file;
};

// A certificate authority made at test time (P-256 keys, SHA-256 signatures), valid from 2000 to
// 2100, whose keys live only in the process and in the files below `dir`. Tests point
// SSL_CERT_FILE at ca_file() so that the platform's trusted roots are this authority alone.
class Authority {
 public:
  static base::Result<std::unique_ptr<Authority>> Create(const std::string& dir,
                                                         const std::string& name);
  ~Authority();
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  const std::string& ca_file() const { return ca_file_; }
  // A server certificate and key signed by this authority, written as `stem`.crt and `stem`.key.
  base::Result<Issued> Issue(const std::string& stem, const LeafOptions& options);

 private:
  struct Keys;
  Authority() = default;
  std::string dir_;
  std::string ca_file_;
  std::unique_ptr<Keys> keys_;
};

// The DER bytes of the one certificate in a PEM file.
base::Result<std::vector<uint8_t>> CertificateDER(const std::string& pem_file);

// 2026-01-01T00:00:00Z and friends, for validity windows that do not follow the machine's clock.
SysTime Date(int year, unsigned month, unsigned day);

}  // namespace testca

#endif  // TESTING_TESTCA_TEST_CA_H_
