/*
 * Builds throwaway keys and certificates with libcrypto and lays them out as PEM files. TestPki
 * makes the two self-signed CAs first, since a leaf needs its CA's certificate for the issuer name
 * and the CA's key for the signature, and then writes everything into the caller's directory,
 * which has to exist already. A step that is checked and fails ends the process through die(), so
 * callers have no error to handle.
 */
#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace attest_test {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  std::abort();
}

struct key_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct cert_free {
  void operator()(X509* c) const { X509_free(c); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, key_free>;
using cert_ptr = std::unique_ptr<X509, cert_free>;

key_ptr new_key() {
  key_ptr k(EVP_EC_gen("P-256"));
  if (!k) die("EVP_EC_gen");
  return k;
}

// The context supplies the certificates from which "hash" and "keyid:always" are worked out, so
// the subject's public key must be set before the call. X509_add_ext stores a copy, hence the free
// afterwards.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) die("X509_add_ext");
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuer_key (self-signed when issuer is null).
cert_ptr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, const char* san,
                   const char* usage) {
  // Counts on through the whole process, so two certificates from the same CA do not share a
  // serial number.
  static long serial = 1;
  cert_ptr cert(X509_new());
  X509* c = cert.get();
  // Versions count from zero: 2 means X.509 v3, the version that has extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Valid from an hour ago, so a slightly slow clock does not find the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate takes the issuer name from its own subject, so the subject has to be
  // filled in before this.
  X509* signer = issuer ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  add_ext(c, signer, NID_subject_key_identifier, "hash");
  // This copies the issuer's subject key identifier, which the line above has given to each CA
  // made here.
  if (issuer) add_ext(c, signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(c, signer, NID_ext_key_usage, usage);
    if (san) add_ext(c, signer, NID_subject_alt_name, san);
  }
  // The signature covers all the fields and extensions, so it has to come last.
  if (!X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256())) die("X509_sign");
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* p;
  const long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p;
  const long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/vesk-attest-XXXXXX";
  // mkdtemp writes the chosen name over the X's and needs a writable buffer that ends in zero.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (!::mkdtemp(buf.data())) die("mkdtemp");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error_code the call reports a failure instead of throwing, which would end the process
  // from a destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) die(("writing " + path).c_str());
  std::fclose(f);
}

std::string random_hex_key() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof(raw)) != 1) die("RAND_bytes");
  static const char* digits = "0123456789abcdef";
  std::string s;
  // The high half comes first: 0xa7 gives "a", then "7". 16 bytes make 32 digits.
  for (unsigned char b : raw) s += digits[b >> 4], s += digits[b & 15];
  return s;
}

TestPki::TestPki(const std::string& dir) {
  const key_ptr ca_key = new_key(), other_ca_key = new_key(), server = new_key(), other_server = new_key(),
                client = new_key();
  const cert_ptr ca = make_cert(ca_key.get(), "vesk test CA", nullptr, nullptr, true, nullptr, nullptr);
  const cert_ptr other_ca = make_cert(other_ca_key.get(), "vesk untrusted CA", nullptr, nullptr, true, nullptr, nullptr);
  const cert_ptr server_c =
      make_cert(server.get(), "127.0.0.1", ca.get(), ca_key.get(), false, "IP:127.0.0.1", "serverAuth");
  // Same name, address and usage as the certificate above. Only the signing CA differs, so a
  // refusal can be put down to the CA.
  const cert_ptr other_server_c = make_cert(other_server.get(), "127.0.0.1", other_ca.get(), other_ca_key.get(), false,
                                            "IP:127.0.0.1", "serverAuth");
  const cert_ptr client_c = make_cert(client.get(), "vesk attestation server", ca.get(), ca_key.get(), false, nullptr,
                                      "clientAuth");
  ca_file = dir + "/ca.pem";
  server_cert = dir + "/server.pem";
  server_key = dir + "/server.key";
  other_server_cert = dir + "/other-server.pem";
  other_server_key = dir + "/other-server.key";
  client_pem = dir + "/cert_and_key.pem";
  write_file(ca_file, pem_of(ca.get()));
  write_file(server_cert, pem_of(server_c.get()));
  write_file(server_key, pem_of(server.get()));
  write_file(other_server_cert, pem_of(other_server_c.get()));
  write_file(other_server_key, pem_of(other_server.get()));
  write_file(client_pem, pem_of(client_c.get()) + pem_of(client.get()));
  subscription_key = random_hex_key();
  subscription_key_2 = random_hex_key();
}

}  // namespace attest_test
