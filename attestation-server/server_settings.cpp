/*
 * Turns two text files into the process-wide settings that the service threads later use without a
 * lock, so both readers must finish before those threads start. The port reader scans for two keys
 * in a fixed order, while the other reader walks its file line by line and hands each value to a
 * strict parser for its key. Both work on local copies and assign the globals only at the end, so
 * a rejected file changes no setting.
 */
#include "server_settings.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "ias_web_service.h"

int attestation_service_port = 48023;
int report_service_port = 48033;
server_settings_t g_server_settings;

namespace {

// Reads "<key>=<token>" where the file stands, as " KEY=%s" would, with the token bounded.
// Returns 1 when read, 0 when the key is not there, -1 after an error.
int read_port(FILE* f, const char* key, int& port) {
  // Nine characters and the terminating NUL; the 9 in the pattern below must stay one less than
  // this size.
  char token[10];
  const std::string pattern = std::string(" ") + key + "=%9s";
  if (std::fscanf(f, pattern.c_str(), token) != 1) return 0;
  // A token cut off at nine characters is followed by a non-space, which tells it from one that
  // fits exactly.
  const int next = std::fgetc(f);
  if (next != EOF && !std::isspace(next)) {
    std::printf("ERROR: %s in %s is longer than 9 characters\n", key, kServerConfig);
    return -1;
  }
  // A signed decimal number up to its first non-digit, as atoi would read it, but checked.
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would
  // reject a good port.
  errno = 0;
  const long v = std::strtol(token, &end, 10);
  if (end == token || errno == ERANGE || v < INT_MIN || v > INT_MAX || v < 1 || v > 65535) {
    std::printf("ERROR: %s in %s is not a port number (1..65535): %s\n", key, kServerConfig, token);
    return -1;
  }
  port = static_cast<int>(v);
  return 1;
}

// Accepts both letter cases and leaves v alone when c is not a hexadecimal digit.
bool hex_value(char c, uint8_t& v) {
  if (c >= '0' && c <= '9') return v = static_cast<uint8_t>(c - '0'), true;
  if (c >= 'a' && c <= 'f') return v = static_cast<uint8_t>(c - 'a' + 10), true;
  if (c >= 'A' && c <= 'F') return v = static_cast<uint8_t>(c - 'A' + 10), true;
  return false;
}

// Stricter than the SPID check: upper-case digits are refused here.
bool is_lower_hex_key(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Each pair of digits makes one byte, high half first: "1f" gives 1 << 4 | 15 = 31. A bad digit
// midway leaves the earlier bytes written, so the caller must drop spid on false.
bool parse_spid(const std::string& s, uint8_t spid[16]) {
  if (s.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    uint8_t hi, lo;
    if (!hex_value(s[2 * i], hi) || !hex_value(s[2 * i + 1], lo)) return false;
    spid[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool parse_base_url(const std::string& s) {
  const std::string scheme = "https://", tail = "/sgx/dev/attestation/v3/";
  // The scheme has 8 characters and the tail 24, so at least 33 are needed, which forces a
  // non-empty host part between them.
  if (s.size() <= scheme.size() + tail.size() || s.compare(0, scheme.size(), scheme) != 0 ||
      s.compare(s.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 127) return false;
  return true;
}

bool parse_seconds(const std::string& s, long& out) {
  // Six digits at most keep strtol from overflowing; leading zeros count, so "086400" passes and
  // "0086400" does not.
  if (s.empty() || s.size() > 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  const long v = std::strtol(s.c_str(), nullptr, 10);
  if (v < 1 || v > 86400) return false;
  out = v;
  return true;
}

}  // namespace

bool read_server_config(const char* path) {
  FILE* f = std::fopen(path, "r");
  // A file that cannot be opened is no error: the current ports stay.
  if (!f) return true;
  int as = attestation_service_port, rs = report_service_port;
  // The keys are read in this order from where the last read stopped: an RS_PORT before
  // AS_PORT leaves AS_PORT unread.
  const int got_as = read_port(f, "AS_PORT", as);
  // After a bad AS_PORT the second read is skipped. A missing one does not stop it: at
  // "RS_PORT=5000" the first pattern fails on the R, which stays in the stream for this call.
  const int got_rs = got_as < 0 ? -1 : read_port(f, "RS_PORT", rs);
  std::fclose(f);
  if (got_as < 0 || got_rs < 0) return false;
  attestation_service_port = as;
  report_service_port = rs;
  return true;
}

bool read_attestation_config(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::printf("ERROR: cannot open %s\n", path);
    return false;
  }
  server_settings_t server;
  ias_settings_t ias;
  std::set<std::string> seen;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    size_t start = 0;
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
    if (start == line.size() || line[start] == '#') continue;
    // The first '=' splits the line, so a value may contain more of them. Spaces around it are not
    // trimmed: "SPID =" yields the key "SPID " and is refused as unknown.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      std::printf("ERROR: %s line %d is not key=value\n", path, number);
      return false;
    }
    const std::string key = line.substr(start, eq - start), value = line.substr(eq + 1);
    const char* form = nullptr;  // what the value should be, when it is not
    if (key == "SPID") {
      if (!parse_spid(value, server.spid)) form = "32 hexadecimal digits";
    } else if (key == "IAS_BASE_URL") {
      if (parse_base_url(value)) server.ias_base_url = value;
      else form = "an https address whose path ends in /sgx/dev/attestation/v3/";
    } else if (key == "IAS_SUBSCRIPTION_KEY" || key == "IAS_SUBSCRIPTION_KEY_2") {
      if (is_lower_hex_key(value)) (key == "IAS_SUBSCRIPTION_KEY" ? ias.subscription_key : ias.subscription_key_2) = value;
      else form = "32 lower-case hexadecimal digits";
    } else if (key == "IAS_CA_FILE") {
      if (!value.empty()) ias.ca_file = value;
      else form = "a file name";
    } else if (key == "CLIENT_TIMEOUT_S") {
      if (!parse_seconds(value, server.client_timeout_s)) form = "whole seconds from 1 to 86400";
    } else if (key == "IAS_TIMEOUT_S") {
      if (!parse_seconds(value, ias.timeout_s)) form = "whole seconds from 1 to 86400";
    } else {
      // Only the key is shown: a line that is not a key may hold a secret.
      std::printf("ERROR: %s line %d: unknown key\n", path, number);
      return false;
    }
    if (form) {
      std::printf("ERROR: %s line %d: %s must be %s\n", path, number, key.c_str(), form);
      return false;
    }
    // Reached only with a well-formed value, so a key in the set also has its setting filled in.
    if (!seen.insert(key).second) {
      std::printf("ERROR: %s line %d: %s is given twice\n", path, number, key.c_str());
      return false;
    }
  }
  // The remaining keys may be left out and then keep the initial values of their structures.
  for (const char* required : {"SPID", "IAS_BASE_URL", "IAS_SUBSCRIPTION_KEY", "IAS_SUBSCRIPTION_KEY_2"}) {
    if (!seen.count(required)) {
      std::printf("ERROR: %s has no %s\n", path, required);
      return false;
    }
  }
  g_server_settings = server;
  g_ias_settings = ias;
  return true;
}
