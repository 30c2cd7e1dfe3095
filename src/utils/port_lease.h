#pragma once
// Free base ports for running both parties on one machine (tests, benchmarks). A bundle on base
// port b uses b+i, b+50+i and b+100+i for every thread i < 16, so a lease covers 128 ports. Leases
// are held with a file lock, which keeps parallel programs apart, and the ports are checked to be
// bindable.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vesk {

class PortLease {
 public:
  // `in_ephemeral_range`: a block inside the range of ports the kernel hands to connecting
  // sockets, for runs that show the parties work there too.
  explicit PortLease(bool in_ephemeral_range = false) {
    static const Range outside = port_range(false), inside = port_range(true);
    const Range& range = in_ephemeral_range ? inside : outside;
    static std::atomic<unsigned> next{static_cast<unsigned>(::getpid())};
    const std::string dir = "/tmp/vesk-test-ports";
    ::mkdir(dir.c_str(), 0777);
    for (int tries = 0; tries < 4 * range.slots; ++tries) {
      const int slot = static_cast<int>(next.fetch_add(1) % static_cast<unsigned>(range.slots));
      const int base = range.first + slot * kSpan;
      const std::string path = dir + "/" + std::to_string(base);
      const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !slot_free(base)) {
        ::close(fd);
        continue;
      }
      base_ = base;
      lock_fd_ = fd;
      return;
    }
    std::fprintf(stderr, "no free block of loopback ports\n");
    std::abort();
  }
  ~PortLease() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;

  int base() const { return base_; }

 private:
  static constexpr int kSpan = 128;

  // Ports the kernel hands out to connecting sockets may be held by other programs' connections,
  // which would make a later bind fail, so the blocks are laid below (or, if there is no room,
  // above) the ephemeral range unless a block inside it is asked for. Bases there are even: the
  // kernel tries even ports first for connecting sockets, so a client retrying to connect there
  // may be handed the very port it connects to.
  struct Range {
    int first, slots;
  };
  static Range port_range(bool inside) {
    int lo = 32768, hi = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
      if (std::fscanf(f, "%d %d", &lo, &hi) != 2) lo = 32768, hi = 60999;
      std::fclose(f);
    }
    if (inside) {
      const int first = lo + (lo & 1);
      return {first, std::max(0, std::min(hi, 65535) + 1 - first) / kSpan};
    }
    const int first = 10000;
    if (lo - first >= 32 * kSpan) return {first, (lo - first) / kSpan};
    return {hi + 1, (65535 - hi) / kSpan};
  }

  static bool bindable(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(s);
    return ok;
  }

  static bool slot_free(int base) {
    for (int i = 0; i < 16; ++i)
      for (int off : {0, 50, 100})
        if (!bindable(base + off + i)) return false;
    return true;
  }

  int base_ = 0;
  int lock_fd_ = -1;
};

}  // namespace vesk
