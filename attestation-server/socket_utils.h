#pragma once
// Socket and buffer helpers of the attestation server: exact-length reads and writes, a listening
// socket, one accepted connection, an outgoing connection and a hexadecimal dump. Every function
// reports its outcome as a boolean result and prints its messages on standard output.
#include <chrono>
#include <cstddef>
#include <cstdint>

// Reads exactly n bytes; false after an error or an early end of stream. A call interrupted by a
// signal is repeated.
bool read_all(int fd, uint8_t* buf, size_t n);
// Writes exactly n bytes; false after an error. A call interrupted by a signal is repeated.
bool write_all(int fd, const uint8_t* buf, size_t n);

// The time a connection may still spend waiting on its peer, shared by all reads and writes of
// that connection: each wait uses up what it took.
struct wait_budget {
  std::chrono::steady_clock::duration left;
  bool spent() const { return left <= std::chrono::steady_clock::duration::zero(); }
};

// read_all and write_all that wait on the peer no longer than the budget's time left.
bool read_all(int fd, uint8_t* buf, size_t n, wait_budget& budget);
bool write_all(int fd, const uint8_t* buf, size_t n, wait_budget& budget);

// fd listens on every IPv4 address at port (1..65535); on failure fd is -1.
bool inet_listen(int& fd, int port);
// fd is connected to the dotted IPv4 address at port (1..65535); on failure fd is -1.
bool inet_connect(int& fd, const char* address, int port);
// fd holds the next connection of listen_fd; on failure fd is -1. The listening socket stays open.
bool inet_accept(int& fd, int listen_fd);

// Prints each byte as "0x%x " and then a line feed.
void print_buffer(const uint8_t* data, int len);
