// SPDX-License-Identifier: MIT
// A pseudo-terminal of the test's own, to be the program's controlling terminal.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace harness {

class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& slave_path() const { return slave_path_; }
  termios mode() const;
  void set_mode(const termios& mode) const;
  // No line editing, no echo and, for the native program, no signal keys: the pause has begun.
  bool in_wait_mode() const;
  // Types bytes at the keyboard.
  void type(const std::string& bytes) const;
  // Types bytes as fast as the terminal takes them, for as long as the time given; how many it
  // typed.
  std::size_t type_within(const std::string& bytes, std::chrono::milliseconds time) const;
  // What the terminal has shown since the last call (echo, or the program's output).
  std::string shown() const;
  // Bytes typed but left unread in the terminal's input queue. Changes the terminal's mode.
  std::string unread_input() const;
  // How many typed bytes wait in the input queue, unread; the mode stays as it is.
  std::size_t queued_input() const;

 private:
  int master_ = -1;
  int slave_ = -1;  // held so that the terminal outlives each program run on it
  std::string slave_path_;
};

bool same_mode(const termios& a, const termios& b);

}  // namespace harness
