// SPDX-License-Identifier: MIT
// File systems of the test's own, for the cases that need one full, small or of a given type.
#pragma once

#include <string>

namespace harness {

// A file system over a directory, loop-mounted from an image file (a tmpfs has none) and
// unmounted when it goes (or before, by unmount()). Needs root and the system's tools for the
// type; unavailable() says why it could not be had.
class MountedFileSystem {
 public:
  // A new one, made of this type in an image of this size (as truncate(1) and tmpfs read it).
  struct Made {
    std::string type;
    std::string size;
  };
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the image, then where it goes
  MountedFileSystem(const std::string& image, const std::string& where, const Made& made);
  // Mounts an image that already holds one.
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the image, then where it goes
  MountedFileSystem(const std::string& image, const std::string& where);
  ~MountedFileSystem();
  MountedFileSystem(const MountedFileSystem&) = delete;
  MountedFileSystem& operator=(const MountedFileSystem&) = delete;

  const std::string& unavailable() const { return unavailable_; }
  void unmount();

 private:
  void mount(const std::string& image, const std::string& commands);
  std::string where_;
  bool mounted_ = false;
  std::string unavailable_;
};

// Runs a command line of the system's own tools quietly; whether it succeeded.
bool run_quietly(const std::string& commands);

// Writes to a new file of that name until its file system has no more room.
void fill(const std::string& path);

}  // namespace harness
