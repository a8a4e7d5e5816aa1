// SPDX-License-Identifier: MIT
#include "run_sequence.hpp"

int main() {
  return contatore::run_once();
}
