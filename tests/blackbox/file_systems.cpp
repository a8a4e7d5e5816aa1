// SPDX-License-Identifier: MIT
#include "file_systems.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>

#include "io.hpp"

namespace harness {

bool run_quietly(const std::string& commands) {
  // NOLINTNEXTLINE(cert-env33-c): the system's own tools, on paths the test made itself
  return std::system(("{ " + commands + "; } >/dev/null 2>&1").c_str()) == 0;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the image, then where it goes
MountedFileSystem::MountedFileSystem(const std::string& image, const std::string& where,
                                     const Made& made)
    : where_(where) {
  const std::string& type = made.type;
  if (::geteuid() != 0) {
    unavailable_ = "mounting a file system needs root";
    return;
  }
  if (type == "tmpfs") {
    // In memory, without an image: a file system that reserves the room for a write.
    const std::string options = "size=" + made.size + ",mode=0777";
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  } else {
    // Each type as small as its tools allow; ext2 with small blocks and nothing kept for root,
    // so that a test can fill it to the last byte.
    std::string make = "mkfs." + type + " -q";
    if (type == "ext2" || type == "ext3" || type == "ext4") make += " -F -m 0 -b 1024";
    if (type == "xfs" || type == "btrfs") make += " -f";
    mount(image, "truncate -s " + made.size + " '" + image + "' && " + make + " '" + image + "'");
  }
  if (!mounted_) unavailable_ = "a " + type + " file system cannot be made and mounted here";
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the image, then where it goes
MountedFileSystem::MountedFileSystem(const std::string& image, const std::string& where)
    : where_(where) {
  if (::geteuid() != 0) {
    unavailable_ = "mounting a file system needs root";
    return;
  }
  mount(image, "true");
  if (!mounted_) unavailable_ = "the image " + image + " cannot be mounted";
}

void MountedFileSystem::mount(const std::string& image, const std::string& commands) {
  mounted_ = run_quietly(commands + " && mkdir -p '" + where_ + "' && mount -o loop '" + image +
                         "' '" + where_ + "' && chmod 0777 '" + where_ + "'");
}

MountedFileSystem::~MountedFileSystem() {
  unmount();
}

void MountedFileSystem::unmount() {
  // Detached, so that a run still holding a file in it cannot keep it mounted; the loop device
  // goes with the last use.
  if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  mounted_ = false;
}

void fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open " + path);
  const std::string block(4096, 'f');
  for (std::size_t piece = block.size(); piece > 0; piece /= 2) {
    while (::write(fd, block.data(), piece) == static_cast<ssize_t>(piece)) {
    }
  }
  ::close(fd);
}

}  // namespace harness
