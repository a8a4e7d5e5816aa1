// SPDX-License-Identifier: MIT
// Fresh directories for the runs, and the files in them.
#pragma once

#include <string>

namespace harness {

// Where fresh directories are made: TMPDIR, else /tmp.
std::string temp_base();

// A fresh directory, removed with all it holds afterwards. The program runs in run(); the
// streams it writes are kept beside that, outside it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& root() const { return root_; }
  std::string run() const { return root_ + "/run"; }
  std::string log() const { return run() + "/registro.txt"; }
  std::string path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

}  // namespace harness
