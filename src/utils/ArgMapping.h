#pragma once
// A small parser of key=value command-line arguments. Each setting is registered once with the
// variable that receives it and a help line; parse applies the arguments in order and ends the
// process with the reason and the usage text on the first one it cannot use.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>

class ArgProcessor {
 public:
  // True when the value was accepted and stored.
  virtual bool process(const char* value) = 0;
  // Why `value` was refused, as the end of "error: key=value ...".
  virtual std::string refusal(const char* value) const {
    (void)value;
    return "is not a valid value";
  }
  virtual ~ArgProcessor() = default;
};

// One decimal integer; leading blanks are skipped and trailing characters ignored, so "12abc"
// gives 12 and "0x10" gives 0. An empty, non-numeric or out-of-range value is refused.
template <typename T>
bool doArgProcessing(T* dest, const char* value) {
  std::istringstream in(value);
  in >> *dest;
  return !in.fail() && !in.bad();
}

// The reason doArgProcessing refused `value`: nothing but blanks, no digit where the number
// starts, or digits the type cannot hold.
template <typename T>
std::string doArgRefusal(const char* value) {
  const char* p = value;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '\0') return "has no value";
  if (*p == '+' || *p == '-') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return "is not a number";
  std::ostringstream range;
  range << "is out of range (" << +std::numeric_limits<T>::min() << ".." << +std::numeric_limits<T>::max() << ")";
  return range.str();
}

template <typename T>
class ArgProcessorDerived : public ArgProcessor {
 public:
  explicit ArgProcessorDerived(T* dest) : dest(dest) {}
  bool process(const char* value) override { return doArgProcessing(dest, value); }
  std::string refusal(const char* value) const override { return doArgRefusal<T>(value); }
  T* dest;  // not owned
};

template <>
class ArgProcessorDerived<std::string> : public ArgProcessor {
 public:
  explicit ArgProcessorDerived(std::string* dest) : dest(dest) {}
  bool process(const char* value) override {
    *dest = value;
    return true;
  }
  std::string* dest;  // not owned
};

class ArgMapping {
 public:
  // Exit status of a refused command line; a request for help ("-h", "--help") exits with 0.
  static constexpr int kUsageStatus = 2;

  // Registers `name` for `dest` (an int or a std::string); its current value is shown as the
  // default. Keys come from code, so a second registration is a programming error and aborts.
  template <typename T>
  void arg(const char* name, T& dest, const char* help) {
    auto processor = std::make_shared<ArgProcessorDerived<T>>(&dest);
    if (map[name]) duplicate_key(name);
    map[name] = processor;
    help_text << "\t" << name << " \t" << help << "  [ default=" << dest << " ]" << "\n";
  }

  // Applies argv[1..argc-1] in order; returns only when every argument was used. The first one
  // that cannot be used ends the process with a line naming it and why, then the usage.
  void parse(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "program";
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i] != nullptr ? argv[i] : "";
      if (a == "-h" || a == "--help") usage(program, 0);
      if (a.empty()) refuse(program, "an empty argument");
      const size_t eq = a.find('=');
      if (eq == std::string::npos) refuse(program, "\"" + a + "\" has no \"=\"");
      const std::string key = a.substr(0, eq);
      if (key.empty()) refuse(program, "\"" + a + "\" has no key before the \"=\"");
      auto it = map.find(key);
      if (it == map.end() || !it->second) refuse(program, "unknown key \"" + key + "\"");
      const char* value = a.c_str() + eq + 1;
      if (!it->second->process(value)) refuse(program, a + " " + it->second->refusal(value));
    }
  }

  // "error: <reason>" and the usage on standard error, then the end of the process with status 2.
  [[noreturn]] void refuse(const char* program, const std::string& reason) {
    std::cerr << "error: " << reason << "\n";
    usage(program);
  }

  // The usage line and the help text on standard error, then the end of the process.
  [[noreturn]] void usage(const char* program, int status = kUsageStatus) {
    std::cerr << "Usage: " << program << " [ name=value ]...\n" << help_text.str() << std::flush;
    std::exit(status);
  }

  std::string help() const { return help_text.str(); }

 private:
  [[noreturn]] static void duplicate_key(const char* name) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed (key \"%s\").\n", "ArgMapping",
                 "src/utils/ArgMapping/ArgMapping", 58u, "void ArgMapping::arg(const char*, T&, const char*)",
                 "!map[name]", name);
    std::abort();
  }

  std::unordered_map<std::string, std::shared_ptr<ArgProcessor>> map;
  std::ostringstream help_text;
};
