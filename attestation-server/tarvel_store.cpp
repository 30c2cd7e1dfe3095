/*
 * Guards one process-wide map with a mutex held for each whole call, so a lookup never meets a
 * half-done insertion.
 */
#include "tarvel_store.h"

std::map<tarvel_id_t, tarvel_record_t, tarvel_cmp_ids_t> g_tarvel_map;
std::mutex g_tarvel_map_mutex;

bool tarvel_contains(const tarvel_id_t& id) {
  std::lock_guard<std::mutex> g(g_tarvel_map_mutex);
  return g_tarvel_map.count(id) != 0;
}

bool tarvel_insert(const tarvel_id_t& id, tarvel_record_t&& record) {
  std::lock_guard<std::mutex> g(g_tarvel_map_mutex);
  // Checked before emplace, which may move the record into a new node even when the ID turns out
  // to be taken; the caller would then lose its buffers.
  if (g_tarvel_map.count(id) != 0) return false;
  g_tarvel_map.emplace(id, std::move(record));
  return true;
}

bool tarvel_find(const tarvel_id_t& id, tarvel_record_view& view) {
  std::lock_guard<std::mutex> g(g_tarvel_map_mutex);
  const auto it = g_tarvel_map.find(id);
  if (it == g_tarvel_map.end()) return false;
  const tarvel_record_t& r = it->second;
  view = {r.report.body.get(), r.report.signature.get(), r.report.cert_chain.get(), r.public_keys_size,
          r.public_keys.get()};
  return true;
}
