// The mixed-width demo network end to end, as scripts/demo-mixed runs it: two processes on four
// threads, BOB checks the cleartext; then the summary the script prints from the parties' logs;
// and the demo scripts' default ports and the targets they build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/demo_summary.h"
#include "support/two_party.h"

#ifndef VESK_MIXED_DEMO_BINARY
#error "VESK_MIXED_DEMO_BINARY must name the demo program"
#endif
#if !defined(VESK_DEMOS) || !defined(VESK_EXAMPLE_TARGETS)
#error "VESK_DEMOS must name the demo scripts this build can run, VESK_EXAMPLE_TARGETS the examples' targets"
#endif

namespace {

std::string read_script(const std::string& script) {
  std::ifstream in(std::string(VESK_SCRIPTS_DIR) + "/" + script);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> out;
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

}  // namespace

TEST(MixedDemoNetwork, AgreesWithTheCleartextNetworkAndTheSummarySaysSo) {
  auto res = vesk_test::run_processes(
      [&](int party, int port) {
        const std::string p = std::to_string(party), pt = std::to_string(port);
        execl(VESK_MIXED_DEMO_BINARY, VESK_MIXED_DEMO_BINARY, p.c_str(), pt.c_str(), "127.0.0.1", "4", nullptr);
        return 98;
      },
      vesk_test::seconds(120));
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << res.bob.out << res.bob.err;
  EXPECT_NE(res.bob.out.find("cleartext check: the secure run agrees"), std::string::npos) << res.bob.out;
  EXPECT_NE(res.bob.out.find("predicted class: "), std::string::npos);
  EXPECT_NE(res.alice.out.find("Conv data (sent+received) = "), std::string::npos);
  EXPECT_NE(res.bob.out.find("Total comm (sent+received) = (see SERVER OUTPUT)"), std::string::npos);

  vesk_test::RunFolder run;
  const std::string dir = run.path();
  vesk_test::write_party_log(dir, "alice", res.alice);
  vesk_test::write_party_log(dir, "bob", res.bob);
  const auto s = vesk_test::demo_summary("demo-mixed", dir, 7);
  EXPECT_EQ(s.status, 0) << s.out;
  // scripts/demo-mixed's terminal: at most 100 lines with its start line and an up-to-date build's.
  EXPECT_LE(s.lines.size(), 98u) << s.out;
  ASSERT_FALSE(s.lines.empty());
  EXPECT_EQ(s.lines.back(), "demo-mixed: PASS (the secure run agrees with the cleartext network); total 7 s")
      << s.out;
  for (const std::string& want : std::vector<std::string>{"\n  Conv ", "\n  whole run ", "\n  BOB's prediction: class ",
                                  "\n  full logs: " + dir + "/alice.log, " + dir + "/bob.log\n"})
    EXPECT_NE(s.out.find(want), std::string::npos) << want << "\n" << s.out;
  EXPECT_EQ(s.out.find("extend ok"), std::string::npos) << "the library's progress lines stay in the logs";

  vesk_test::expect_failures_in_the_closing_line(
      "demo-mixed", "",
      [&](const std::string& to) {
        vesk_test::write_party_log(to, "alice", res.alice);
        vesk_test::write_party_log(to, "bob", res.bob);
      },
      res.bob.out + res.bob.err,
      [](const std::string& log) {
        return vesk_test::replace_line(log, "cleartext check: ",
                                       "cleartext check: the secure run DIFFERS from the cleartext network");
      },
      "the secure run differs from the cleartext network");
}

// A program of the user's on the library's default port (32000; thread i on + i, + i + 50 and
// + i + 100) must not meet a demo: demo-mixed's BOB once connected to such an ALICE. Every demo
// keeps its ports, at the most threads (16) and for each of demo-float's back ends, apart from
// those, from the other demos' and below the kernel's ephemeral range.
TEST(DemoPorts, NoDemoMeetsTheLibrarysDefaultPortsOrAnotherDemo) {
  constexpr int kLibraryPort = 32000, kSpan = 115;  // ports base .. base + 115 at 16 threads
  int ephemeral = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeral;
  struct Block {
    std::string owner;
    int first;
  };
  std::vector<Block> blocks = {{"the library's default", kLibraryPort}};
  for (const std::string script : {"demo", "demo-mixed", "demo-float"}) {
    const std::string text = read_script(script);
    std::smatch base, step;
    ASSERT_TRUE(std::regex_search(text, base, std::regex(R"(VESK_DEMO_PORT:-([0-9]+))"))) << script;
    blocks.push_back({script, std::stoi(base[1])});
    // demo-float's second back end on fresh ports.
    if (std::regex_search(text, step, std::regex(R"(port=\$\(\(port \+ ([0-9]+)\)\))")))
      blocks.push_back({script + "'s second back end", std::stoi(base[1]) + std::stoi(step[1])});
  }
  ASSERT_EQ(blocks.size(), 5u);
  for (size_t a = 0; a < blocks.size(); ++a) {
    EXPECT_LT(blocks[a].first + kSpan, ephemeral) << blocks[a].owner;
    for (size_t b = a + 1; b < blocks.size(); ++b)
      EXPECT_TRUE(blocks[a].first + kSpan < blocks[b].first || blocks[b].first + kSpan < blocks[a].first)
          << blocks[a].owner << " at " << blocks[a].first << " meets " << blocks[b].owner << " at " << blocks[b].first;
  }
}

// A demo from a fresh clone builds only the targets it names: a program it runs but does not name
// is missing there, though every developer's full build folder has it, and a name that is no
// target (renamed in examples/CMakeLists.txt) fails the build.
TEST(DemoScripts, EachBuildsTheProgramsItRunsAndTheyAreTargets) {
  const std::set<std::string> demos = words(VESK_DEMOS), targets = words(VESK_EXAMPLE_TARGETS);
  for (const std::string script : {"demo", "demo-mixed", "demo-float"}) {
    const std::string text = read_script(script);
    std::smatch build, backends;
    ASSERT_TRUE(std::regex_search(text, build, std::regex(R"(/scripts/build"([^\n]*))"))) << script;
    const std::set<std::string> built = words(build[1]);
    EXPECT_FALSE(built.empty()) << script << " builds every target";
    std::set<std::string> run;
    const std::regex program(R"(\$build/examples/([A-Za-z0-9_]+)(\$backend)?)");
    for (std::sregex_iterator m(text.begin(), text.end(), program), end; m != end; ++m) {
      if (!(*m)[2].matched) {
        run.insert((*m)[1]);
        continue;
      }
      ASSERT_TRUE(std::regex_search(text, backends, std::regex(R"(for backend in ([a-z ]+);)"))) << script;
      for (const std::string& b : words(backends[1])) run.insert((*m)[1].str() + b);
    }
    EXPECT_FALSE(run.empty()) << script;
    EXPECT_EQ(built, run) << script;
    if (!demos.count(script)) continue;  // this build leaves out the interface it runs
    for (const std::string& t : built) EXPECT_TRUE(targets.count(t)) << script << " builds " << t << ", no target";
  }
}
