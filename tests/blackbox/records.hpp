// What the log's lines look like, for the tests of several files.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace harness {

// The log's lines, each with its line end; text after the last line end as a line of its own.
inline std::vector<std::string> lines_of(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(log.substr(start, end + 1 - start));
  }
  if (start < log.size()) lines.push_back(log.substr(start));
  return lines;
}

// A whole run record, numbers without padding.
inline bool is_record(const std::string& line) {
  static const std::regex record(
      "([1-9]|[12][0-9]|3[01])-([1-9]|1[0-2])-[0-9]{4}  ([0-9]|1[0-9]|2[0-3]):([0-9]|[1-5][0-9]):"
      "([0-9]|[1-5][0-9]|60)\r\n");
  return std::regex_match(line, record);
}

}  // namespace harness
