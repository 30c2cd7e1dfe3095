/*
 * Plays both clients of the server over loopback TCP and records how far each exchange got.
 * register_enclave and retrieve each open one Conn, take the protocol's steps in order and return
 * at the first failure or the chosen cut, leaving the later fields of the result at their
 * defaults. Leaving the function destroys the Conn, which closes the socket, so an early return is
 * itself the broken-off exchange that the server sees.
 */
#include "enclave_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace attest_test {

// Connects within ms milliseconds; the socket stays blocking afterwards.
bool connect_within(int fd, const sockaddr_in& addr, int ms) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  // The connect goes on in the background. The socket turns writable on success and on failure
  // alike, so SO_ERROR has to tell which; a poll timeout counts as failure.
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    r = ::poll(&p, 1, ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
  }
  ::fcntl(fd, F_SETFL, flags);
  return r == 0;
}

// Every attempt gets a new socket and up to 100 ms. If none succeeds before the deadline, fd_
// stays negative and ok() is false.
Conn::Conn(int port, int timeout_ms) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A busy service with a full backlog drops connection requests, and the kernel would wait
  // seconds before asking again: short attempts, a bounded number of them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // 1500 ms becomes 1 s and 500000 microseconds.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (connect_within(fd_, addr, 100)) return;
    ::close(fd_);
    fd_ = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Conn::~Conn() { close(); }

void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Repeats until all n bytes are handed over, as one call may take only part of them. MSG_NOSIGNAL
// turns a closed peer into a false result where a SIGPIPE would end the process.
bool Conn::send(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// 432, or 0x1B0, goes out as B0 01 00 00.
bool Conn::send_u32_le(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  return send(b, 4);
}

// True only with all n bytes read. A close, an error or a timeout midway gives false, with data
// perhaps partly filled.
bool Conn::recv(void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd_, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool Conn::recv_u32_le(uint32_t& v) {
  uint8_t b[4];
  if (!recv(b, 4)) return false;
  v = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  return true;
}

bool Conn::recv_u32_be(uint32_t& v) {
  uint8_t b[4];
  if (!recv(b, 4)) return false;
  v = uint32_t{b[3]} | uint32_t{b[2]} << 8 | uint32_t{b[1]} << 16 | uint32_t{b[0]} << 24;
  return true;
}

// Waits for the server: only an orderly close reads as 0. A pending byte, a reset or a timeout
// gives false, and the byte is consumed.
bool Conn::closed_by_peer() {
  char c;
  const ssize_t r = ::recv(fd_, &c, 1, 0);
  return r == 0;
}

Registration register_enclave(int port, const uint8_t gid[4], const std::vector<uint8_t>& quote,
                              const std::string& keys, Cut cut, int timeout_ms) {
  Registration out;
  Conn c(port, timeout_ms);
  if (!c.ok()) return out;
  out.connected = true;
  if (!c.recv(out.spid, 16) || !c.recv(out.nonce, 16) || cut == Cut::before_gid) return out;
  if (!c.send(gid, 4) || cut == Cut::after_gid) return out;
  uint32_t n = 0;
  if (!c.recv_u32_le(n)) return out;
  out.sigrl.resize(n);
  if (n && !c.recv(&out.sigrl[0], n)) return out;
  out.got_sigrl = true;
  if (cut == Cut::after_sigrl) return out;
  // Two of the four size bytes go out; the comma operator drops the result of send and returns
  // out.
  if (cut == Cut::in_quote_size) return c.send("\x10\x00", 2), out;
  if (!c.send_u32_le(static_cast<uint32_t>(quote.size()))) return out;
  // The full size was announced, but only half the bytes follow: 216 of 432.
  if (cut == Cut::in_quote) return c.send(quote.data(), quote.size() / 2), out;
  if (!quote.empty() && !c.send(quote.data(), quote.size())) return out;
  if (cut == Cut::after_quote) return out;
  if (!c.send_u32_le(static_cast<uint32_t>(keys.size()))) return out;
  if (cut == Cut::in_keys) return c.send(keys.data(), keys.size() / 2), out;
  if (!keys.empty() && !c.send(keys.data(), keys.size())) return out;
  uint8_t status;
  if (c.recv(&status, 1)) out.status = status;
  return out;
}

Retrieval retrieve(int port, const std::string& tarvel_id, int timeout_ms) {
  Retrieval out;
  Conn c(port, timeout_ms);
  uint8_t match;
  if (!c.ok() || !c.send(tarvel_id.data(), tarvel_id.size()) || !c.recv(&match, 1)) return out;
  out.match = match;
  if (match != 1) return out;
  for (std::string* field : {&out.body, &out.signature, &out.cert_chain, &out.keys}) {
    uint32_t n;
    if (!c.recv_u32_be(n)) return out;
    // raw gets the length back in wire order: 432 is appended as 00 00 01 B0.
    for (int shift = 24; shift >= 0; shift -= 8) out.raw.push_back(static_cast<uint8_t>(n >> shift));
    field->resize(n);
    if (n && !c.recv(&(*field)[0], n)) return out;
    out.raw.insert(out.raw.end(), field->begin(), field->end());
  }
  out.complete = true;
  return out;
}

// The ID is the 32 raw digest bytes, not hexadecimal text, and may contain zeros.
std::string tarvel_id_of(const std::string& keys) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(keys.data()), keys.size(), d);
  return std::string(reinterpret_cast<const char*>(d), 32);
}

}  // namespace attest_test
