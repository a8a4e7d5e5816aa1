// SPDX-License-Identifier: MIT
// Reading and writing whole buffers on descriptors, for the harness's own use; safe in a child
// after fork.
#pragma once

#include <cstddef>
#include <string>

namespace harness {

[[noreturn]] void fail(const std::string& what);  // throws, with errno's text
void write_all(int fd, const void* data, std::size_t size);
// False when the descriptor ends, fails, or gives nothing within the time.
bool read_all(int fd, void* data, std::size_t size, int timeout_ms);

}  // namespace harness
