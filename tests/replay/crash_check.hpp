// SPDX-License-Identifier: MIT
// What the log on a disk after a power cut must hold, given what the runs wrote and reported
// before the cut: the oracle of the crash replay, apart from the disks it is applied to.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace replay {

struct CrashExpectation {
  // The log's complete lines before the first run, each with its line end; they stay.
  std::string earlier_lines;
  // Every record a run wrote or may have written, each unique to its run: no other line may
  // appear after the earlier lines, and none twice.
  std::set<std::string> records;
  // The records the runs that reported before the cut promised: each must be there.
  std::vector<std::string> promised;
  // The highest count a run reported before the cut: at least as many complete lines.
  long long least_count = 0;
};

// A line or tail of the log as a test message shows it: control bytes escaped, NUL runs counted.
inline std::string shown(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0) {
      std::size_t run = 1;
      while (i + 1 < bytes.size() && bytes[i + 1] == '\0') ++run, ++i;
      out += '<';
      out += std::to_string(run);
      out += " NUL>";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The record that ends line when line is the start of a record that no run reported, which a
// power cut tore at a block edge, and then that whole record: the next run cuts the NULs of a
// torn record, not what is left of it, and its record joins that part on one line. Empty when
// line is no such thing.
inline std::string torn_then_whole(const std::string& line, const CrashExpectation& e) {
  for (const std::string& record : e.records) {
    if (record.size() >= line.size()) continue;
    const std::string torn = line.substr(0, line.size() - record.size());
    if (line.compare(torn.size(), record.size(), record) != 0) continue;
    for (const std::string& whole : e.records) {
      const bool promised =
          std::find(e.promised.begin(), e.promised.end(), whole) != e.promised.end();
      if (!promised && whole.size() > torn.size() && whole.compare(0, torn.size(), torn) == 0) {
        return record;
      }
    }
  }
  return {};
}

// What is wrong with this log after a cut, as messages; none when it holds what it must. The
// text after the last line end (a torn record) is not looked at: the next run deals with it.
inline std::vector<std::string> violations(const std::string& log, const CrashExpectation& e) {
  std::vector<std::string> found;
  if (log.compare(0, e.earlier_lines.size(), e.earlier_lines) != 0) {
    found.push_back("the lines the log held before the runs changed: " + shown(log));
    return found;
  }
  std::map<std::string, int> seen;
  long long complete = 0;
  for (std::size_t i = 0; i < e.earlier_lines.size(); ++i) complete += e.earlier_lines[i] == '\n';
  std::size_t start = e.earlier_lines.size();
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end + 1 - start);
    ++complete;
    const std::string record = e.records.count(line) != 0 ? line : torn_then_whole(line, e);
    if (record.empty()) {
      found.push_back("a line no run wrote, at byte " + std::to_string(start) + ": " + shown(line));
    } else if (++seen[record] == 2) {
      found.push_back("a record twice: " + shown(record));
    }
  }
  for (const std::string& record : e.promised) {
    if (seen.count(record) == 0) found.push_back("a reported record is missing: " + shown(record));
  }
  if (complete < e.least_count) {
    found.push_back("a run reported " + std::to_string(e.least_count) + " and the log holds " +
                    std::to_string(complete) + " complete lines");
  }
  return found;
}

}  // namespace replay
