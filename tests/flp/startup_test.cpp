// Start-up, command line, end of run, work split and tensor constructors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flp_session.h"
#include "support/connect_warnings.h"
#include "support/stand_in.h"
#include "utils/ArgMapping.h"

using vesk_test::FlpChecker;
using vesk_test::run_flp;
using vesk_test::run_init_only;

namespace {

// The output with the figure of its "Time = " line replaced by T.
std::string without_time(const std::string& out) {
  const size_t at = out.find("Time = ");
  if (at == std::string::npos) return out;
  const size_t end = out.find('\n', at);
  return out.substr(0, at) + "Time = T" + (end == std::string::npos ? "" : out.substr(end));
}

// The figure after `key` in the output, or -1.
double figure(const std::string& out, const std::string& key) {
  const size_t at = out.find(key);
  return at == std::string::npos ? -1 : std::stod(out.substr(at + key.size()));
}

// `text` as a regular expression that matches it literally.
std::string literally(const std::string& text) {
  std::string re;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
    re += c;
  }
  return re;
}

// Parses the arguments after the program name into a fresh parser with one int and one string.
struct Parsed {
  int nt = 16;
  int port = 32000;
  std::string add = "127.0.0.1";
};
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  ArgMapping amap;
  amap.arg("nt", p.nt, "Number of threads");
  amap.arg("port", p.port, "port");
  amap.arg("add", p.add, "address");
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  amap.parse(static_cast<int>(argv.size()), argv.data());
  return p;
}

}  // namespace

// ---- command line -----------------------------------------------------------------------------------

TEST(FlpParser, AcceptedArgumentsStoreWhatTheStreamReads) {
  struct Case {
    std::vector<std::string> args;
    int nt, port;
    std::string add;
  } cases[] = {
      {{}, 16, 32000, "127.0.0.1"},          // no arguments keep every default
      {{"nt=12abc"}, 12, 32000, "127.0.0.1"},  // trailing characters are ignored
      {{"nt=2.5"}, 2, 32000, "127.0.0.1"},     // so is a fraction
      {{"nt= 8"}, 8, 32000, "127.0.0.1"},     // leading blanks are skipped
      {{"port=0x10"}, 16, 0, "127.0.0.1"},    // extraction stops at the x
      {{"add="}, 16, 32000, ""},              // an empty string is a string
      {{"add=a=b"}, 16, 32000, "a=b"},        // the key ends at the first "="
      {{"nt=4", "nt=2"}, 2, 32000, "127.0.0.1"},  // the later value wins
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.nt, c.nt) << testing::PrintToString(c.args);
    EXPECT_EQ(p.port, c.port) << testing::PrintToString(c.args);
    EXPECT_EQ(p.add, c.add) << testing::PrintToString(c.args);
  }
}

// Each refusal's first line names the argument and why; the usage follows it, status 2.
TEST(FlpParser, UnusableArgumentsEndWithTheirReasonTheUsageAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"nt="}, "error: nt= has no value"},
      {{"nt=  "}, "error: nt=   has no value"},
      {{"nt=abc"}, "error: nt=abc is not a number"},
      {{"nt=-x"}, "error: nt=-x is not a number"},
      {{"nt=99999999999"}, "error: nt=99999999999 is out of range (-2147483648..2147483647)"},
      {{"port=-2147483649"}, "error: port=-2147483649 is out of range (-2147483648..2147483647)"},
      {{"=5"}, "error: \"=5\" has no key before the \"=\""},
      {{"extra"}, "error: \"extra\" has no \"=\""},
      {{"nt"}, "error: \"nt\" has no \"=\""},
      {{""}, "error: an empty argument"},
      {{"foo=1"}, "error: unknown key \"foo\""},
      {{"threads=4"}, "error: unknown key \"threads\""},
      {{"NT=4"}, "error: unknown key \"NT\""},  // keys are case-sensitive
      {{"nt=2", "bogus=1"}, "error: unknown key \"bogus\""},  // also after a good one
      {{"add=x", "nt=abc", "foo=1"}, "error: nt=abc is not a number"},  // the first refusal is named
      {{"foo=1", "-h"}, "error: unknown key \"foo\""},  // a help request after it comes too late
  };
  for (const auto& c : cases)
    EXPECT_EXIT(parse(c.args), testing::ExitedWithCode(2),
                "^" + literally(c.reason + "\nUsage: prog [ name=value ]...\n\tnt \t"))
        << testing::PrintToString(c.args);
}

TEST(FlpParser, HelpRequestsPrintTheUsageAndExitZero) {
  for (const char* h : {"-h", "--help"})
    EXPECT_EXIT(parse({h}), testing::ExitedWithCode(0), "Usage: prog") << h;
}

TEST(FlpParser, ARegistrationAddsOneHelpLineWithTheCurrentDefault) {
  int nt = 16;
  std::string add = "x y";
  ArgMapping amap;
  amap.arg("nt", nt, "Number of threads");
  EXPECT_EQ(amap.help(), "\tnt \tNumber of threads  [ default=16 ]\n");
  amap.arg("add", add, "address");
  EXPECT_EQ(amap.help(), "\tnt \tNumber of threads  [ default=16 ]\n\tadd \taddress  [ default=x y ]\n");
}

TEST(FlpParser, ASecondRegistrationOfOneKeyAborts) {
  int a = 0, b = 0;
  EXPECT_DEATH(
      {
        ArgMapping amap;
        amap.arg("nt", a, "one");
        amap.arg("nt", b, "two");
      },
      "!map\\[name\\]");
}

TEST(FlpInit, TheHelpListsEverySettingInOrderWithItsDefault) {
  const std::string help =
      "Usage: flp_test \\[ name=value \\]\\.\\.\\.\n"
      "\tr \tRole of party: ALICE/SERVER = 1; BOB/CLIENT = 2  \\[ default=0 \\]\n"
      "\tnt \tNumber of threads  \\[ default=16 \\]\n"
      "\tmbits \tmantissa bits  \\[ default=23 \\]\n"
      "\tebits \texponent bits  \\[ default=8 \\]\n"
      "\tchunk \tChunk Size \\(in powers of 2\\) for computation breakdown  \\[ default=" +
      std::to_string(__chunk_exp) +
      " \\]\n"
      "\tport \tport  \\[ default=32000 \\]\n"
      "\tadd \taddress  \\[ default=127\\.0\\.0\\.1 \\]\n"
      "\tsz1 \tsize 1  \\[ default=0 \\]\n\tsz2 \tsize 2  \\[ default=0 \\]\n"
      "\tsz3 \tsize 3  \\[ default=0 \\]\n\tsz4 \tsize 4  \\[ default=0 \\]\n$";
  std::string name = "flp_test", h = "--help";
  char* argv[] = {name.data(), h.data(), nullptr};
  EXPECT_EXIT(__init(2, argv), testing::ExitedWithCode(0), help);
}

// Settings the floating-point layer cannot run with are refused before any connection: were a
// port opened, ALICE would wait for BOB and the pair would get past __init.
TEST(FlpInit, SettingsOutsideTheSupportedRangesExitTwoBeforeConnecting) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"r=0"}, "error: r=0"},
      {{"r=3"}, "error: r=3"},
      {{"nt=0"}, "error: nt=0"},
      {{"nt=17"}, "error: nt=17"},  // the tables hold 16 threads
      {{"port=0"}, "error: port=0"},
      {{"port=65436"}, "error: port=65436"},  // thread 0's third channel would be 65536
      {{"nt=4", "port=65433"}, "error: port=65433"},  // thread 3's would be
      {{"mbits=0"}, "error: mbits=0"},
      {{"mbits=28"}, "error: mbits=28"},
      {{"ebits=1"}, "error: ebits=1"},
      {{"mbits=27", "ebits=32"}, "error: mbits + ebits = 59"},
      {{"chunk=-1"}, "error: chunk=-1"},
      {{"chunk=31"}, "error: chunk=31"},
      {{"nt=abc"}, "Usage: flp_test"},  // a parse error
  };
  for (const auto& c : cases) {
    const auto res = run_init_only(c.args);
    for (const auto* p : {&res.alice, &res.bob}) {
      EXPECT_TRUE(p->exited(2)) << testing::PrintToString(c.args) << ": " << p->exit_status << "\n" << p->err;
      EXPECT_NE(p->err.find(c.message), std::string::npos) << p->err;
      EXPECT_NE(p->err.find("Usage: flp_test [ name=value ]...\n\tr \t"), std::string::npos) << p->err;
      EXPECT_EQ(p->out, "") << testing::PrintToString(c.args);
    }
  }
}

// ---- start-up and end of run ------------------------------------------------------------------------

TEST(FlpStartup, ThreadsConnectOnTheirPortsWithSwappedRolesOnOddThreads) {
  for (int nt : {1, 2, 3}) {
    auto res = run_flp({"nt=" + std::to_string(nt)}, [&](FlpChecker& check) {
      for (int i = 0; i < nt; ++i) {
        const int role = i % 2 == 0 ? __party : 3 - __party;
        const std::string t = "thread " + std::to_string(i);
        const vesk::IOPack* io = iopackArr[i];
        check.local(t + " ports", io->port == __port + i && io->io->port == __port + i &&
                                      io->io_rev->port == __port + i + 50 && io->io_GC->port == __port + i + 100);
        // The connections never swap: ALICE listens on every thread.
        check.local(t + " listening side", io->io->is_server == (__party == ALICE) && io->party == __party);
        check.local(t + " OT role", otpackArr[i]->party == role && otpackArr[i]->iopack == iopackArr[i]);
        check.local(t + " object roles", boolopArr[i]->party == role && fixopArr[i]->party == role &&
                                             fpopArr[i]->party == role && fpmathArr[i]->party == role);
        check.local(t + " own channels", fpopArr[i]->iopack == iopackArr[i] && fpmathArr[i]->otpack == otpackArr[i] &&
                                             boolopArr[i]->otpack == otpackArr[i]);
      }
      check.local("published entry 0", __iopack == iopackArr[0] && __otpack == otpackArr[0] &&
                                           __bool_op == boolopArr[0] && __fix_op == fixopArr[0] &&
                                           __fp_op == fpopArr[0] && __fp_math == fpmathArr[0]);
      check.local("no entry beyond nt", nt == FLP_MAX_THREADS || iopackArr[nt] == nullptr);
      check.local("no traffic at start-up", __get_comm() == 0);
    });
    std::string expect;
    for (int i = 0; i < nt; ++i) expect += "do_base_ot:1\n";
    expect += "Time = T\nComm = 0.000000\nRounds = 0\n";
    for (const auto* p : {&res.alice, &res.bob}) {
      ASSERT_TRUE(p->exited(0)) << "nt " << nt << ": " << p->err;
      EXPECT_EQ(without_time(p->out), expect) << "nt " << nt;
    }
  }
}

TEST(FlpStartup, EndReportsTheTrafficOfTheRun) {
  auto res = run_flp({"nt=2"}, [](FlpChecker& check) {
    auto a = vesk_test::shared_floats({1.5f, -2.0f, 3.0f}, 1);
    auto out = make_vector_float(ALICE, 3);
    ElemWiseMul(3, a, a, out);
    check.floats("squares", out, {2.25f, 4.0f, 9.0f});
  });
  for (const auto* p : {&res.alice, &res.bob}) {
    ASSERT_TRUE(p->exited(0)) << p->err;
    EXPECT_GT(figure(p->out, "\nComm = "), 0.0) << p->out;
    EXPECT_GT(figure(p->out, "\nRounds = "), 0.0) << p->out;
  }
}

// __init opens thread 1's channels after thread 0's: a peer that leaves after thread 0's pack ends
// it instead of leaving it waiting.
TEST(FlpStartup, APeerLeavingBetweenThePacksEndsTheStartupWithStatusOne) {
  vesk_test::expect_startup_ends_when_the_peer_leaves(3, [](int role, int base_port) {
    vesk_test::init_with(vesk_test::command_line(role, base_port, {"nt=2"}));
  });
}

// Parties that run different thread counts: once thread 0 is connected, the one with more threads
// waits a limited time for the channels of a thread its peer does not have, and its end ends the
// other's wait for its data.
TEST(FlpStartup, PartiesWithDifferentThreadCountsBothEndWithStatusOne) {
  vesk_test::expect_thread_count_mismatch_ends({{2, 4}, {4, 2}}, [](int role, int base_port, int nt) {
    vesk_test::init_with(vesk_test::command_line(role, base_port, {"nt=" + std::to_string(nt)}));
    __fp_op->output(PUBLIC, __fp_op->input<float>(ALICE, 1, 1.5f, 23, 8));  // needs the peer
  });
}

// A party started alone says after one interval that its peer has not come, and the start-up
// completes when the peer comes after that warning, whichever party was first.
TEST(FlpStartup, APartyStartedAloneWarnsAndTheStartupCompletesWhenThePeerComes) {
  for (int first : {ALICE, BOB}) {
    vesk_test::ProcessStart start;
    start.bob_first = first == BOB;
    start.second_after = first == ALICE ? "warning: no peer has connected on port " : "warning: nothing listens at ";
    const auto res = vesk_test::run_processes(
        [](int role, int base_port) {
          vesk::net_detail::silent_peer_warning_ms = 200;
          vesk_test::init_with(vesk_test::command_line(role, base_port, {"nt=1"}));
          __end();
          return 0;
        },
        vesk_test::seconds(30), start);
    for (const auto* p : {&res.alice, &res.bob}) {
      ASSERT_TRUE(p->exited(0)) << "first " << first << ": " << p->err;
      EXPECT_EQ(without_time(p->out), "do_base_ot:1\nTime = T\nComm = 0.000000\nRounds = 0\n") << "first " << first;
    }
    const std::string& alone = first == ALICE ? res.alice.err : res.bob.err;
    EXPECT_EQ(alone.find(vesk_test::no_connection_warning(first, res.port, "0.2 s")), 0u) << alone;
  }
}

// ---- work split and tensors -------------------------------------------------------------------------

TEST(FlpChunks, ChunksAreEvenWithTheRemainderUpFront) {
  struct Case {
    int total, n;
    std::vector<int> chunks;
  } cases[] = {
      {10, 4, {3, 3, 2, 2}},
      {3, 16, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0, 4, {0, 0, 0, 0}},
      {257, 3, {86, 86, 85}},
      {5, 1, {5}},
      {4, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(get_chunks(c.total, c.n), c.chunks) << c.total << " over " << c.n;
}

TEST(FlpTensors, ConstructorsEncodeTheOwnersValues) {
  vesk_test::expect_pass({"nt=1"}, [](FlpChecker& check) {
    const auto zeros = make_vector_float(ALICE, 3);
    bool ok = zeros.size() == 3;
    for (const auto& x : zeros) {
      ok = ok && x.size == 1 && x.party == __party && x.m_bits == 23 && x.e_bits == 8;
      // ALICE holds the encoding of 0.0, BOB all-zero shares.
      ok = ok && x.s[0] == 0 && x.m[0] == 0 && x.e[0] == 0 && x.z[0] == (__party == ALICE ? 1 : 0);
    }
    check.local("make_vector_float(ALICE, 3)", ok);
    check.floats("zeros", zeros, {0.0f, 0.0f, 0.0f});
    check.local("empty vectors", make_vector_float(ALICE, 0).empty() && make_vector_bool(BOB, 0).empty());
    check.local("no rows", make_vector_float<int>(ALICE, 0, 3).empty());
    const auto matrix = make_vector_float<int>(BOB, 2, 3);
    check.local("2 x 3", matrix.size() == 2 && matrix[0].size() == 3 && matrix[1].size() == 3);
    const auto cube = make_vector_float<int, int>(ALICE, 2, 3, 4);
    check.local("2 x 3 x 4", cube.size() == 2 && cube[1].size() == 3 && cube[1][2].size() == 4);

    const FixArray i = __public_int_to_arithmetic(300, false, 8, PUBLIC);
    check.local("300 masked to 8 bits", i.party == PUBLIC && i.ell == 8 && !i.signed_ && i.s == 0 && i.data[0] == 44);
    const BoolArray b = __public_bool_to_boolean(2, PUBLIC);
    check.local("only the low bit", b.party == PUBLIC && b.data[0] == 0);
    const auto ints = make_vector_int(BOB, true, 12, 2);
    check.local("make_vector_int", ints.size() == 2 && ints[1].signed_ && ints[1].ell == 12 && ints[1].party == __party);
    const auto rb = make_vector_bool_rand(PUBLIC, 4);
    check.local("random bits", rb.size() == 4 && rb[3].party == PUBLIC && rb[3].data[0] <= 1);

    const FPArray r = __rand_float(PUBLIC);
    const float v = r.get_native_type<float>()[0];
    check.local("a random value in [0, 1]", r.party == PUBLIC && v >= 0.0f && v <= 1.0f);
    const auto rv = make_vector_float_rand(ALICE, 5);
    check.local("five random values", rv.size() == 5);

    FPArray five = __fp_op->input<float>(ALICE, 5, -1.5f, 23, 8);
    auto [s, z, m, e] = get_components(0, five);
    check.local("component sizes", s.size == 5 && z.size == 5 && m.size == 5 && e.size == 5);
    check.local("component formats", !m.signed_ && m.ell == 24 && m.s == 23 && e.signed_ && e.ell == 10 && e.s == 0);
    check.local("component parties", s.party == __party && m.party == __party && e.party == __party);
    check.local("the owner's components", __party != ALICE || (s.data[4] == 1 && z.data[4] == 0 &&
                                                                 m.data[4] == (3u << 22) && e.data[4] == 127));
  });
}
