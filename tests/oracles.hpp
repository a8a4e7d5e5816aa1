// SPDX-License-Identifier: MIT
// What the tests expect of the program, written from its documented behaviour, never from its
// code: the log's lines and the shape of a record, the report, the keys the pause takes alone, and
// the names of parameterised cases.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace oracle {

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

// A whole run record: day-month-year, two spaces, hour:minute:second, CR LF, numbers unpadded.
inline bool is_record(const std::string& line) {
  static const std::regex record(
      "([1-9]|[12][0-9]|3[01])-([1-9]|1[0-2])-[0-9]{4}  ([0-9]|1[0-9]|2[0-3]):([0-9]|[1-5][0-9]):"
      "([0-9]|[1-5][0-9]|60)\r\n");
  return std::regex_match(line, record);
}

// The report line; the Windows build ends it as Windows text does.
inline std::string report(long long count, bool windows) {
  return "Il programma e' stato eseguito " + std::to_string(count) + " volte" +
         (windows ? "\r\n" : "\n");
}

// Whether a key string begins with a plain key, a printable character, Tab or a line end: the
// pause takes that one key alone, at once, and leaves what follows it.
inline bool begins_with_plain_key(std::string_view key) {
  if (key.empty()) return false;
  const auto first = static_cast<unsigned char>(key[0]);
  return (first >= 0x20 && first <= 0x7E) || first == '\t' || first == '\r' || first == '\n';
}

// The native build's report as a terminal shows it, a carriage return put before its line feed.
inline std::string report_on_terminal(long long count) {
  std::string shown = report(count, false);
  shown.insert(shown.size() - 1, 1, '\r');
  return shown;
}

// Names each case of a parameterised test by its name field.
struct ByName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace oracle
