#pragma once
// Key material for one test run, made with libcrypto in a fresh temporary directory: a test CA, a
// server certificate for IP 127.0.0.1 signed by it, the same for a second, untrusted CA, a client
// certificate and key in "cert_and_key.pem", and random subscription keys. Nothing is committed.
#include <string>

namespace attest_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct TestPki {
  explicit TestPki(const std::string& dir);

  std::string ca_file;                          // PEM of the test CA
  std::string server_cert, server_key;          // 127.0.0.1, signed by the test CA
  std::string other_server_cert, other_server_key;  // 127.0.0.1, signed by an untrusted CA
  std::string client_pem;                       // "cert_and_key.pem": client certificate and key
  std::string subscription_key, subscription_key_2;  // 32 lower-case hexadecimal digits each
};

// 32 lower-case hexadecimal digits from the system's random source.
std::string random_hex_key();

// Writes text to path; aborts the run when that fails.
void write_file(const std::string& path, const std::string& text);

}  // namespace attest_test
