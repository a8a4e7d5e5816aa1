// SPDX-License-Identifier: MIT
// Runs the built program as a user would: in a fresh directory (temp_dir.hpp), with the log
// prepared as a case needs, standard streams of the case's choosing and, when a case asks, a
// pseudo-terminal of the test's own as the controlling terminal (pty.hpp), started as a shell
// starts a job (job.hpp). Nothing depends on the terminal or the directory of whoever runs the
// tests.
#pragma once

#include "file_systems.hpp"
#include "job.hpp"
#include "oracles.hpp"
#include "program.hpp"
#include "pty.hpp"
#include "temp_dir.hpp"

namespace harness {

// What the program under test reports after count runs.
inline std::string report(long long count) {
  return oracle::report(count, program().windows);
}

}  // namespace harness
