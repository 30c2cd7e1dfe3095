#pragma once
// The records of attested enclaves, each under its Tarvel ID (SHA-256 of the enclave's public keys).
// Connections of the Attestation Service insert, those of the Report Service read, any number at
// once; one mutex guards every access. A record is complete before it is inserted and never
// changed or removed, so a reader sees all of it or none, and the pointers it copies out stay valid.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

struct tarvel_id_t {
  uint8_t bytes[32];
};

// Lexicographic order of the unsigned bytes.
struct tarvel_cmp_ids_t {
  bool operator()(const tarvel_id_t& a, const tarvel_id_t& b) const { return std::memcmp(a.bytes, b.bytes, 32) < 0; }
};

struct free_deleter {
  void operator()(void* p) const { std::free(p); }
};
// A heap buffer from malloc, released with free.
using heap_str = std::unique_ptr<char, free_deleter>;
using heap_bytes = std::unique_ptr<uint8_t, free_deleter>;

// A report as the web service returned it: three NUL-terminated strings.
struct IAS_report {
  heap_str body;        // the response body
  heap_str signature;   // header x-iasreport-signature
  heap_str cert_chain;  // header x-iasreport-signing-certificate
};

struct tarvel_record_t {
  IAS_report report;
  uint32_t public_keys_size = 0;
  heap_bytes public_keys;  // as the enclave host sent them
};

// What a reader copies out of a record under the mutex.
struct tarvel_record_view {
  const char* body;
  const char* signature;
  const char* cert_chain;
  uint32_t public_keys_size;
  const uint8_t* public_keys;
};

extern std::map<tarvel_id_t, tarvel_record_t, tarvel_cmp_ids_t> g_tarvel_map;
extern std::mutex g_tarvel_map_mutex;

bool tarvel_contains(const tarvel_id_t& id);
// Stores the record under an ID not yet present and takes its buffers; false (record untouched)
// when the ID is present, also when another connection stored it after this one's lookup.
bool tarvel_insert(const tarvel_id_t& id, tarvel_record_t&& record);
// Copies the fields of the record under id; false when there is none.
bool tarvel_find(const tarvel_id_t& id, tarvel_record_view& view);
