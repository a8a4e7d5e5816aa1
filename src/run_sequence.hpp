// SPDX-License-Identifier: MIT
// One run of the program: log it, count the runs, report the count, wait for a key.
#pragma once

#include <cstdint>

#include "text_line.hpp"

namespace contatore {

// "Il programma e' stato eseguito N volte" and the platform's line end.
TextLine format_run_report(std::int64_t count);

void report_run_count(std::int64_t count);

// The whole program; returns its exit status, always 0.
int run_once();

}  // namespace contatore
