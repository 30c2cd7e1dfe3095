/*
 * Turns finished party runs into log and status files in a temporary folder, runs the summary
 * script on that folder through a shell and hands back its output and exit status. The
 * closing-line check repeats this for each failure case, in a new folder whose passing files it
 * partly overwrites before the script runs.
 */
#include "support/demo_summary.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef VESK_DEMO_SUMMARY
#error "VESK_DEMO_SUMMARY must name scripts/demo-summary"
#endif

namespace vesk_test {

RunFolder::RunFolder() {
  // mkdtemp rewrites the six X characters in place, so the template must be a writable array and
  // not a string literal.
  char dir[] = "/tmp/vesk-demo-run-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = dir;
}

RunFolder::~RunFolder() {
  // With ec, a failed removal is dropped instead of being thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

void write_party_log(const std::string& dir, const std::string& name, const ProcessResult& party) {
  write_file(dir + "/" + name + ".log", party.out + party.err);
  // A party ended by signal 11 is written as 139, the number a shell would report for it.
  const int status = party.timed_out ? 124 : party.signal != 0 ? 128 + party.signal : party.exit_status;
  write_file(dir + "/" + name + ".status", std::to_string(status) + "\n");
}

Summary demo_summary(const std::string& kind, const std::string& dir, int seconds) {
  Summary s;
  // The shell sees dir in single quotes, so dir must contain none itself; 2>&1 puts the script's
  // error messages into the same output.
  const std::string command =
      std::string(VESK_DEMO_SUMMARY) + " " + kind + " '" + dir + "' " + std::to_string(seconds) + " 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) s.out.append(buf, n);
  const int w = pclose(pipe);
  // -1 lies outside the range of exit statuses; it is also what the caller gets when popen fails.
  s.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  std::istringstream in(s.out);
  for (std::string line; std::getline(in, line);) s.lines.push_back(line);
  return s;
}

std::string replace_line(const std::string& text, const std::string& prefix, const std::string& line) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    // Looking for "b" in "a\nb\n" matches at 2 with next at 4: the old newline goes with its line,
    // so an empty replacement leaves no blank line.
    if (text.compare(at, prefix.size(), prefix) == 0)
      return text.substr(0, at) + (line.empty() ? "" : line + "\n") + text.substr(next);
    at = next;
  }
  return text;
}

void expect_failures_in_the_closing_line(const std::string& kind, const std::string& name,
                                         const std::function<void(const std::string& dir)>& copy,
                                         const std::string& bob_log,
                                         const std::function<std::string(const std::string&)>& disagree,
                                         const std::string& disagree_reason) {
  const std::string bob_name = name.empty() ? "bob" : "bob-" + name;
  const std::string alice_name = name.empty() ? "alice" : "alice-" + name;
  const std::string verdict = kind + ": " + (name.empty() ? "" : name + " ") + "FAIL (";
  // bob_log must contain the marker: without it find gives npos and cut would be the whole log.
  const std::string cut = bob_log.substr(0, bob_log.find("cleartext check: "));
  struct Case {
    std::string bob_log, alice_status, bob_status, reasons;
  } cases[] = {
      {disagree(bob_log), "0", "1", disagree_reason + "; BOB exited with status 1"},
      {disagree(bob_log), "0", "0", disagree_reason},
      {cut, "1", "139", "BOB printed no cleartext check; ALICE exited with status 1; BOB exited with status 139"},
      {cut, "0", "0", "BOB printed no cleartext check"},
      {bob_log, "2", "0", "ALICE exited with status 2"},
  };
  for (const auto& c : cases) {
    RunFolder dir;
    copy(dir.path());
    write_file(dir.path() + "/" + bob_name + ".log", c.bob_log);
    write_file(dir.path() + "/" + alice_name + ".status", c.alice_status + "\n");
    write_file(dir.path() + "/" + bob_name + ".status", c.bob_status + "\n");
    const Summary s = demo_summary(kind, dir.path(), 7);
    EXPECT_EQ(s.status, 1) << c.reasons << "\n" << s.out;
    ASSERT_FALSE(s.lines.empty()) << c.reasons;
    EXPECT_EQ(s.lines.back(), verdict + c.reasons + "); total 7 s") << s.out;
  }
}

}  // namespace vesk_test
