/*
 * Runs a small HTTPS server on threads inside the test process. The constructor listens and starts
 * accept_loop, which hands each connection to a detached serve thread; serve_requests then parses
 * one request at a time, copies the current faults and writes what respond has built, followed by
 * stream_oversize where a body is to be streamed. m_ guards the faults, keys, lists, records and
 * descriptors that these threads share with the test, while the counters read without it are
 * atomic. The destructor depends on active_ falling to zero, because the detached threads use the
 * object until then.
 */
#include "fake_ias.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace attest_test {
namespace {

// base_url hands out this path and respond checks requests against it, so the two stay in step.
constexpr const char* kBasePath = "/sgx/dev/attestation/v3/";
// A request that goes beyond either bound ends its connection without a response.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 8 * 1024 * 1024;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fake attestation service: %s failed\n", what);
  std::abort();
}

// EVP_EncodeBlock writes four characters for every three bytes begun, and then a NUL, hence the +
// 1. Four bytes need 8 characters and a buffer of 9; the returned length leaves out the NUL.
std::string b64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Strict decoding: false for text that is not whole, valid Base64.
bool unb64(const std::string& text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  out.assign(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock yields three bytes per group and counts padding as zero bits. Zg== comes back
  // as 3 bytes, and its two = signs reduce that to 1.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

// Makes multi-line PEM text fit into one header line: a newline, 0x0A, becomes %0A.
std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // With a signed char, bytes above 127 would be negative, which isalnum does not accept and which
  // would index hex out of range.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A file that cannot be opened yields an empty string, not an error.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Also removes the carriage return that getline leaves at the end of each header line.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Without partial-write mode SSL_write succeeds only once everything is written, so one call is
// enough. Empty strings are skipped because OpenSSL leaves a zero-length write undefined.
bool ssl_write_all(SSL* ssl, const std::string& s) {
  return s.empty() || SSL_write(ssl, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
}

}  // namespace

std::vector<uint8_t> make_quote(size_t n, uint32_t seed, Verdict verdict) {
  std::vector<uint8_t> q(n);
  // The odd multiplier gives different seeds different start states, and each xorshift step is
  // reversible, so two sequences never meet at the same position. The same n and seed give the
  // same bytes again.
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    q[i] = static_cast<uint8_t>(x);
  }
  // A quote of 16 bytes or fewer has no room for the marker and stays as generated.
  if (n > kVerdictMarker) q[kVerdictMarker] = verdict;
  return q;
}

FakeIas::FakeIas(const TestPki& pki, bool untrusted_certificate, bool require_client_cert) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test process
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) die("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  const std::string& cert = untrusted_certificate ? pki.other_server_cert : pki.server_cert;
  const std::string& key = untrusted_certificate ? pki.other_server_key : pki.server_key;
  if (SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    die("loading the server certificate");
  // SSL_VERIFY_PEER alone would ask for a certificate but still admit a client that sends none;
  // the second flag makes that handshake fail. The CA list only tells clients which issuers are
  // accepted, while the verification uses the locations loaded first.
  if (require_client_cert) {
    if (SSL_CTX_load_verify_locations(ctx, pki.ca_file.c_str(), nullptr) != 1) die("loading the test CA");
    SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(pki.ca_file.c_str()));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  ctx_ = ctx;
  // The server certificate comes first, then the CA. The value is not written again after the
  // constructor, so respond reads it without the lock.
  cert_chain_header_ = url_encode(read_text(cert) + read_text(pki.ca_file));
  keys_.insert(pki.subscription_key);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // the kernel picks a free port
  // getsockname overwrites addr with the bound address, which is how the port chosen by the kernel
  // becomes known.
  socklen_t len = sizeof(addr);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("listening on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  // Started last, because the new thread uses the context and the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. stop_ is set and open connections are shut down, which ends their blocked
// reads; joining the acceptor then rules out new connections; only after that can waiting for
// active_ to reach zero be final, and the socket and context be released.
FakeIas::~FakeIas() {
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
    // Shut down but not closed: serve closes its own descriptor, so the number cannot be reused
    // while that thread still reads from it.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  acceptor_.join();
  std::unique_lock<std::mutex> g(m_);
  // Wakes threads that are sitting out a delay in wait_or_stop; they see stop_ and leave.
  cv_.notify_all();
  cv_.wait(g, [&] { return active_ == 0; });
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string FakeIas::base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + kBasePath; }

// Applies from the next request that has been read in full; a response already being built keeps
// its own copy.
void FakeIas::set_faults(const Faults& f) {
  std::lock_guard<std::mutex> g(m_);
  faults_ = f;
}

// list holds raw bytes, which respond encodes. The lookup compares gid_hex with the path's digits
// exactly, letter case included.
void FakeIas::set_sigrl(const std::string& gid_hex, const std::string& list) {
  std::lock_guard<std::mutex> g(m_);
  sigrl_[gid_hex] = list;
}

void FakeIas::accept_key(const std::string& key) {
  std::lock_guard<std::mutex> g(m_);
  keys_.insert(key);
}

std::string FakeIas::last_path() {
  std::lock_guard<std::mutex> g(m_);
  return last_path_;
}

FakeIas::Report FakeIas::last_report() {
  std::lock_guard<std::mutex> g(m_);
  return last_report_;
}

std::string FakeIas::last_request_members() {
  std::lock_guard<std::mutex> g(m_);
  return last_request_members_;
}

// Uses the same key as respond does when it stores a report. Quotes that agree in their first 432
// bytes share an entry, and the latest report wins.
FakeIas::Report FakeIas::report_for(const std::vector<uint8_t>& quote) {
  if (quote.size() < kQuoteBodyBytes) return {};
  const std::string key = b64(std::string(quote.begin(), quote.begin() + kQuoteBodyBytes));
  std::lock_guard<std::mutex> g(m_);
  const auto it = reports_.find(key);
  return it == reports_.end() ? Report{} : it->second;
}

void FakeIas::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Checking stop_ and adding to fds_ under one lock leaves no gap: a connection is either
    // closed here or already in the set when the destructor shuts the set down.
    std::lock_guard<std::mutex> g(m_);
    if (stop_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    // Counted before the thread starts, so the destructor cannot see zero while a thread is about
    // to run.
    ++active_;
    fds_.insert(fd);
    std::thread([this, fd] { serve(fd); }).detach();
  }
}

// True after the full delay, false as soon as the object is being destroyed. A plain sleep would
// hold up the destructor for the rest of the delay.
bool FakeIas::wait_or_stop(int ms) {
  std::unique_lock<std::mutex> g(m_);
  return !cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return stop_; });
}

void FakeIas::serve(int fd) {
  timeval tv{10, 0};  // a client that stalls does not hold the fake for long
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  const int one = 1;  // TLS writes a flight in several records: no waiting for delayed ACKs
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // A failed handshake, such as one without the required client certificate, ends the connection
  // before any request is read or counted.
  if (SSL_accept(ssl) == 1) {
    serve_requests(ssl);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // Erasing and closing happen under one lock. Otherwise the kernel could give the number to a new
  // connection while the old entry is still in fds_, and the erase would remove the wrong one.
  std::lock_guard<std::mutex> g(m_);
  fds_.erase(fd);
  ::close(fd);
  --active_;
  // Notified with m_ held, so the waiting destructor cannot go on to destroy cv_ during this call.
  cv_.notify_all();
}

// Requests of one keep-alive connection, until the client closes, a read fails or a response
// ends the connection.
void FakeIas::serve_requests(void* tls) {
  SSL* ssl = static_cast<SSL*>(tls);
  // Holds bytes read but not yet used. It outlives the loop's rounds because one read may bring
  // the end of one request and the start of the next.
  std::string in;
  char chunk[16384];
  // False on a close, an error or the 10-second receive timeout alike.
  const auto fill = [&]() {
    const int n = SSL_read(ssl, chunk, sizeof(chunk));
    if (n <= 0) return false;
    in.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t head_end;
    // The bound is tested before each read, so in can exceed it by at most one chunk.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos)
      if (in.size() > kMaxHead || !fill()) return;
    std::istringstream head(in.substr(0, head_end));
    in.erase(0, head_end + 4);
    std::string method, path, version, line;
    head >> method >> path >> version;
    // Takes the rest of the request line, so that the loop below starts at the first header.
    std::getline(head, line);
    std::map<std::string, std::string> headers;
    while (std::getline(head, line)) {
      // Only the first colon separates: "Host: a:8080" is stored as host with the value a:8080. A
      // repeated name keeps its last value.
      const size_t colon = line.find(':');
      if (colon != std::string::npos) headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    // A request without content-length is taken to have no body.
    size_t length = 0;
    if (headers.count("content-length")) length = std::strtoul(headers["content-length"].c_str(), nullptr, 10);
    if (length > kMaxBody) return;
    // A client that sent this header may hold its body back until the interim response arrives.
    // None is needed when the body is already here.
    if (in.size() < length && lower(headers["expect"]) == "100-continue" &&
        !ssl_write_all(ssl, "HTTP/1.1 100 Continue\r\n\r\n"))
      return;
    while (in.size() < length)
      if (!fill()) return;
    const std::string body = in.substr(0, length);
    in.erase(0, length);
    // One copy serves the whole response, so a set_faults call meanwhile cannot make its head and
    // its body disagree.
    Faults f;
    {
      std::lock_guard<std::mutex> g(m_);
      f = faults_;
      last_path_ = path;
    }
    // The client's wish is only the starting value: respond can also set close_after, for HTTP/1.0
    // and oversize answers.
    bool close_after = lower(headers["connection"]) == "close";
    if (f.delay_ms > 0 && !wait_or_stop(f.delay_ms)) return;
    Oversize oversize = Oversize::none;
    if (!ssl_write_all(ssl, respond(method, path, headers, body, f, close_after, oversize))) return;
    if (oversize != Oversize::none) stream_oversize(ssl, oversize, f.oversize_bytes);
    if (close_after) return;
  }
}

void FakeIas::stream_oversize(void* tls, Oversize kind, size_t bytes) {
  SSL* ssl = static_cast<SSL*>(tls);
  const std::string piece(64 * 1024, 'A');  // Base64 of zero bytes, for a list
  while (bytes > 0) {
    const size_t n = std::min(bytes, piece.size());
    if (kind == Oversize::chunked) {
      char head[32];
      // Chunk sizes are hexadecimal: a full piece of 65536 bytes is announced as 10000.
      std::snprintf(head, sizeof(head), "%zx\r\n", n);
      if (!ssl_write_all(ssl, head)) return;
    }
    if (!ssl_write_all(ssl, piece.substr(0, n))) return;
    if (kind == Oversize::chunked && !ssl_write_all(ssl, "\r\n")) return;
    // Counts body bytes alone, piece by piece, without the chunk framing. When the client stops
    // reading, a write fails and the total stays at what was sent.
    oversize_sent_ += n;
    bytes -= n;
  }
  if (kind == Oversize::chunked) ssl_write_all(ssl, "0\r\n\r\n");
}

size_t FakeIas::oversize_bytes_sent() {
  std::unique_lock<std::mutex> g(m_);
  // Gives up after 20 seconds and then returns the count reached so far.
  cv_.wait_for(g, std::chrono::seconds(20), [&] { return active_ == 0; });
  return oversize_sent_;
}

// Checks the key first, then the path, then the operation, so a wrong key gives 401 even for an
// unknown path. close_after and oversize are results as well: they tell serve_requests what to do
// once the returned text is written.
std::string FakeIas::respond(const std::string& method, const std::string& path,
                             const std::map<std::string, std::string>& h, const std::string& body, const Faults& f,
                             bool& close_after, Oversize& oversize) {
  const auto name = [&](const char* plain, const char* capital) { return std::string(f.capitalised ? capital : plain); };
  std::string out = f.interim_continue ? "HTTP/1.1 100 Continue\r\n\r\n" : "";
  out += f.http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  if (f.http10) close_after = true;
  const std::string id = f.long_request_id ? std::string(40, '7') : std::to_string(next_id_++);
  // extra must be empty or consist of whole header lines, each with its line end, because
  // content-length follows directly.
  const auto finish = [&](const char* status, const std::string& extra, const std::string& content) {
    out += status;
    out += "\r\n" + name("request-id", "Request-ID") + ": " + id + "\r\n" + extra;
    out += name("content-length", "Content-Length") + ": " + std::to_string(content.size()) + "\r\n\r\n" + content;
    return out;
  };
  // The head of an oversize response; its body follows as a stream.
  const auto oversize_head = [&](Oversize kind, const std::string& extra) {
    // Tells serve_requests to stream the body, and with close_after the connection ends behind it.
    oversize = kind;
    close_after = true;
    out += "200 OK\r\n" + name("request-id", "Request-ID") + ": " + id + "\r\n" + extra;
    out += kind == Oversize::chunked
               ? std::string("Transfer-Encoding: chunked\r\n\r\n")
               : name("content-length", "Content-Length") + ": " + std::to_string(f.oversize_bytes) + "\r\n\r\n";
    return out;
  };

  bool key_ok;
  {
    std::lock_guard<std::mutex> g(m_);
    // serve_requests has lowered the header names, so this finds the key in any spelling of the
    // name.
    const auto it = h.find("ocp-apim-subscription-key");
    key_ok = it != h.end() && keys_.count(it->second) != 0;
  }
  if (!key_ok) return finish("401 Access Denied", "", "");
  const std::string base = kBasePath;
  if (path.compare(0, base.size(), base) != 0) return finish("404 Not Found", "", "");
  const std::string op = path.substr(base.size());

  if (method == "GET" && op == "ping") return finish("200 OK", "", "");
  // 14 characters are the 6 of "sigrl/" and the 8 digits of the group.
  if (method == "GET" && op.compare(0, 6, "sigrl/") == 0 && op.size() == 14) {
    ++sigrl_requests_;
    if (f.oversize_sigrl != Oversize::none) return oversize_head(f.oversize_sigrl, "");
    std::string list;
    {
      std::lock_guard<std::mutex> g(m_);
      const auto it = sigrl_.find(op.substr(6));
      if (it != sigrl_.end()) list = it->second;
    }
    const std::string content = b64(list);
    // Either fault selects the chunked form. The mismatch also adds a content-length that is 5 too
    // high: 13 for a body of 8.
    if (!f.chunked_sigrl && !f.sigrl_length_mismatch) return finish("200 OK", "", content);
    out += "200 OK\r\n" + name("request-id", "Request-ID") + ": " + id + "\r\nTransfer-Encoding: chunked\r\n";
    if (f.sigrl_length_mismatch)
      out += name("content-length", "Content-Length") + ": " + std::to_string(content.size() + 5) + "\r\n";
    out += "\r\n";
    // Two chunks, so the body really arrives in pieces.
    const size_t half = content.size() / 2;
    for (const std::string& piece : {content.substr(0, half), content.substr(half)}) {
      // A chunk of length zero would end the body early. For an empty list both halves are skipped
      // and only the final chunk is sent.
      if (piece.empty()) continue;
      char len[32];
      std::snprintf(len, sizeof(len), "%zx\r\n", piece.size());
      out += len + piece + "\r\n";
    }
    return out += "0\r\n\r\n";
  }
  if (method == "POST" && op == "report") {
    // Counted before the body is checked, so requests answered with 400 are included.
    ++report_requests_;
    if (f.oversize_report != Oversize::none)
      return oversize_head(f.oversize_report, name("x-iasreport-signature", "X-IASReport-Signature") + ": c2ln\r\n" +
                                                  name("x-iasreport-signing-certificate",
                                                       "X-IASReport-Signing-Certificate") +
                                                  ": Y2VydA\r\n");
    Json::Value request;
    Json::CharReaderBuilder rb;
    std::string errors, quote;
    std::istringstream is(body);
    // The order of the tests matters: a member may be looked up only in an object, and asString is
    // called only on a string. The minimum length makes the marker, the 432-byte body and byte 100
    // valid to access below.
    if (!Json::parseFromStream(rb, is, &request, &errors) || !request.isObject() ||
        !request["isvEnclaveQuote"].isString() || !unb64(request["isvEnclaveQuote"].asString(), quote) ||
        quote.size() < kQuoteBodyBytes)
      return finish("400 Bad Request", "", "");
    {
      std::string members;
      for (const std::string& m : request.getMemberNames()) members += (members.empty() ? "" : ",") + m;
      std::lock_guard<std::mutex> g(m_);
      last_request_members_ = members;
    }
    // Taken from the quote as received; a value other than the two revoked or invalid markers
    // gives OK.
    const uint8_t marker = static_cast<uint8_t>(quote[kVerdictMarker]);
    std::string quote_body = quote.substr(0, kQuoteBodyBytes);
    // Flips the lowest bit of one byte away from the marker, so the body differs while the status
    // stays the same.
    if (f.wrong_quote_body) quote_body[100] = static_cast<char>(quote_body[100] ^ 1);
    Json::Value report(Json::objectValue);
    report["id"] = id;
    report["timestamp"] = "2026-01-01T00:00:00.000000";
    report["version"] = 3;
    report["isvEnclaveQuoteStatus"] = marker == kGroupRevoked       ? "GROUP_REVOKED"
                                      : marker == kSignatureInvalid ? "SIGNATURE_INVALID"
                                                                    : "OK";
    report["isvEnclaveQuoteBody"] = b64(quote_body);
    Json::StreamWriterBuilder wb;
    wb["indentation"] = "";
    // Serialised once: the digest, the response body and last_report_ all use these same bytes.
    const std::string content = Json::writeString(wb, report);
    // A stand-in signature: 256 bytes that follow from the body.
    unsigned char digest[32];
    unsigned int dlen = 0;
    EVP_Digest(content.data(), content.size(), digest, &dlen, EVP_sha256(), nullptr);
    std::string sig_bytes;
    // Eight copies of the 32-byte digest make the 256 bytes, which are 344 characters in Base64.
    for (int i = 0; i < 8; ++i) sig_bytes.append(reinterpret_cast<const char*>(digest), 32);
    const std::string signature = f.long_signature ? std::string(2000, 'S') : b64(sig_bytes);
    const std::string chain = f.long_certificate ? std::string(4000, 'C') : cert_chain_header_;
    std::string extra;
    if (!f.no_signature) extra += name("x-iasreport-signature", "X-IASReport-Signature") + ": " + signature + "\r\n";
    if (!f.no_certificate)
      extra += name("x-iasreport-signing-certificate", "X-IASReport-Signing-Certificate") + ": " + chain + "\r\n";
    {
      std::lock_guard<std::mutex> g(m_);
      // Records the signature and the chain even when a fault keeps their headers out of the
      // response.
      last_report_ = {content, signature, chain};
      // Keyed by the body the client sent, not by the altered copy, so report_for finds it under
      // wrong_quote_body too.
      reports_[b64(quote.substr(0, kQuoteBodyBytes))] = last_report_;
    }
    return finish("200 OK", extra, content);
  }
  return finish("404 Not Found", "", "");
}

}  // namespace attest_test
