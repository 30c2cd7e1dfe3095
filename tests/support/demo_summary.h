#pragma once
// The demo scripts' summary (scripts/demo-summary) run on logs a test wrote: the test runs a demo
// program as two processes, keeps their output as the scripts do and checks what a person reads.
#include <functional>
#include <string>
#include <vector>

#include "support/two_party.h"

namespace vesk_test {

// A new folder under /tmp, removed with everything in it when the object goes.
class RunFolder {
 public:
  RunFolder();
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// <dir>/<name>.log with the party's standard output then its standard error, and <dir>/<name>.status
// with its exit status (128 + the signal that ended it, 124 when it timed out).
void write_party_log(const std::string& dir, const std::string& name, const ProcessResult& party);
void write_file(const std::string& path, const std::string& text);

struct Summary {
  int status = -1;                 // the script's exit status
  std::string out;                 // everything it printed
  std::vector<std::string> lines;  // the same, line by line
};

// scripts/demo-summary <kind> <dir> <seconds>.
Summary demo_summary(const std::string& kind, const std::string& dir, int seconds);

// `text` with the first line starting with `prefix` replaced by `line` (removed when `line` is
// empty); unchanged when no line starts so.
std::string replace_line(const std::string& text, const std::string& prefix, const std::string& line);

// The summary's verdicts for failures made from a passing run's logs: BOB's check line saying
// otherwise (changed by `disagree`, with `disagree_reason` in the verdict), BOB's log ending before
// the check, and non-zero exit statuses. Each must exit 1 with the closing line
// "<kind>: [<name> ]FAIL (<reasons>); total 7 s", where `name` is the back end ("" for the
// fixed-point demos, whose logs are alice.log and bob.log). `copy` fills a folder with the passing
// run's files.
void expect_failures_in_the_closing_line(const std::string& kind, const std::string& name,
                                         const std::function<void(const std::string& dir)>& copy,
                                         const std::string& bob_log,
                                         const std::function<std::string(const std::string&)>& disagree,
                                         const std::string& disagree_reason);

}  // namespace vesk_test
