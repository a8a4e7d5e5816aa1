// SPDX-License-Identifier: MIT
#include "pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io.hpp"
#include "program.hpp"

namespace harness {

// Opens a pseudo-terminal pair and plays both ends of it: the master side types keys and collects
// what is displayed, while the slave side reads and sets the mode and looks into the input queue.
// Both descriptors stay open for the object's lifetime, so modes and queued bytes carry over from
// one call to the next. Callers that compare modes should do so before unread_input(), which
// leaves the terminal out of canonical mode.
Pty::Pty() {
  // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal, and
  // O_CLOEXEC keeps the descriptor out of programs it executes.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) fail("posix_openpt");
  slave_path_ = ::ptsname(master_);
  slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) fail("open " + slave_path_);
  // Anyone may use it, the unprivileged cases too.
  ::chmod(slave_path_.c_str(), 0666);
  winsize size = {24, 80, 0, 0};
  ::ioctl(master_, TIOCSWINSZ, &size);
}

Pty::~Pty() {
  ::close(slave_);
  ::close(master_);
}

termios Pty::mode() const {
  termios mode;
  if (::tcgetattr(slave_, &mode) != 0) fail("tcgetattr");
  return mode;
}

void Pty::set_mode(const termios& mode) const {
  if (::tcsetattr(slave_, TCSANOW, &mode) != 0) fail("tcsetattr");
}

// Every listed flag must be clear: with ICANON and ECHO off but ISIG still on, the answer is false
// for the native program and true under wine.
bool Pty::in_wait_mode() const {
  const termios now = mode();
  // The native program is quiet from its start, but Ctrl+C is a key only once the pause has
  // begun. wine's console sets one mode for the whole run.
  const tcflag_t off = program().windows ? ICANON | ECHO : ICANON | ECHO | ISIG;
  return (now.c_lflag & off) == 0;
}

void Pty::type(const std::string& bytes) const {
  write_all(master_, bytes.data(), bytes.size());
}

std::size_t Pty::type_within(const std::string& bytes, std::chrono::milliseconds time) const {
  const auto deadline = std::chrono::steady_clock::now() + time;
  // The flags belong to the open master, which type() and shown() share, so they are put back
  // after the loop.
  const int flags = ::fcntl(master_, F_GETFL);
  ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  std::size_t typed = 0;
  while (typed < bytes.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready = {master_, POLLOUT, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which alone decides when
    // time is up.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t put = ::write(master_, bytes.data() + typed, bytes.size() - typed);
    // A write may take only part of the bytes: if 10 are offered and 4 taken, the next round
    // starts at offset 4.
    if (put > 0) typed += static_cast<std::size_t>(put);
    if (put < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  ::fcntl(master_, F_SETFL, flags);
  return typed;
}

std::string Pty::shown() const {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    pollfd ready = {master_, POLLIN, 0};
    // Output counts as finished after 50 ms of silence, so an empty result costs at least that
    // wait.
    if (::poll(&ready, 1, 50) <= 0) break;
    const ssize_t got = ::read(master_, chunk, sizeof chunk);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::string Pty::unread_input() const {
  // Out of canonical mode, whatever is queued can be read at once, without a line end. The
  // reads never wait, whatever mode another process may set meanwhile.
  termios raw = mode();
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(slave_, TCSANOW, &raw);
  // O_NONBLOCK is set on this open of the slave only; a process that opened the path itself keeps
  // its own flags.
  const int flags = ::fcntl(slave_, F_GETFL);
  ::fcntl(slave_, F_SETFL, flags | O_NONBLOCK);
  std::string bytes;
  char chunk[256];
  // An empty queue ends the loop, with 0 or with EAGAIN.
  for (ssize_t got; (got = ::read(slave_, chunk, sizeof chunk)) > 0;) {
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  ::fcntl(slave_, F_SETFL, flags);
  return bytes;
}

std::size_t Pty::queued_input() const {
  int queued = 0;
  // A failed query looks the same as an empty queue.
  if (::ioctl(slave_, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

// Compares field by field, so padding bytes in the structure cannot make equal modes differ.
bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

}  // namespace harness
