// SPDX-License-Identifier: MIT
// Preloaded into a run, a build whose syncs do nothing: each says it is done at once. The crash
// replay must find what such a build loses.
#include <sys/types.h>

extern "C" {

int fdatasync(int /*fd*/) {
  return 0;
}

int fsync(int /*fd*/) {
  return 0;
}

int sync_file_range(int /*fd*/, off_t /*offset*/, off_t /*size*/, unsigned /*flags*/) {
  return 0;
}

}  // extern "C"
