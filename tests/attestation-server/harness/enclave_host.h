#pragma once
// A test client of the attestation server: an enclave host on the attestation port (sizes
// little-endian) and a reader on the report port (lengths big-endian), with the means to break
// off or garble an exchange at any step.
#include <cstdint>
#include <string>
#include <vector>

namespace attest_test {

// One TCP connection to 127.0.0.1 with bounded connect retries and a time limit on every wait.
class Conn {
 public:
  explicit Conn(int port, int timeout_ms = 30000);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send(const void* data, size_t n);
  bool send_u32_le(uint32_t v);
  bool recv(void* data, size_t n);
  bool recv_u32_le(uint32_t& v);
  bool recv_u32_be(uint32_t& v);
  // True when the server closed the connection without sending more.
  bool closed_by_peer();
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Steps after which a registration may break off.
enum class Cut { none, before_gid, after_gid, after_sigrl, in_quote_size, in_quote, after_quote, in_keys };

struct Registration {
  bool connected = false;
  uint8_t spid[16] = {}, nonce[16] = {};
  bool got_sigrl = false;
  std::string sigrl;
  int status = -1;  // -1: the connection ended without a status byte
};

Registration register_enclave(int port, const uint8_t gid[4], const std::vector<uint8_t>& quote,
                              const std::string& keys, Cut cut = Cut::none, int timeout_ms = 30000);

struct Retrieval {
  int match = -1;  // -1: no answer
  bool complete = false;
  std::string body, signature, cert_chain, keys;
  std::vector<uint8_t> raw;  // every byte after the match byte
};

Retrieval retrieve(int port, const std::string& tarvel_id, int timeout_ms = 30000);

// SHA-256 of the keys, the ID under which they are stored.
std::string tarvel_id_of(const std::string& keys);

}  // namespace attest_test
