// SPDX-License-Identifier: MIT
#include "temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "io.hpp"

namespace harness {

std::string temp_base() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

TempDir::TempDir() {
  std::string pattern = temp_base() + "/contatore-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  root_ = pattern;
  // Open to the ordinary user of the unprivileged cases; run/ is theirs to write in.
  ::chmod(root_.c_str(), 0755);
  if (::mkdir(run().c_str(), 0777) != 0) fail("mkdir " + run());
  ::chmod(run().c_str(), 0777);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Give back whatever permissions a case took away, so that everything can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           root_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  ::chmod(run().c_str(), 0777);
  std::filesystem::remove_all(root_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the path first, as in every helper here
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace harness
