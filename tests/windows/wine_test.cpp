// SPDX-License-Identifier: MIT
// contatore.exe under wine as other Windows programs start it or get in its way: a launcher that
// gives it a console without a window, a program that holds the log open without sharing it, a
// write that lands only in part; and what reaches the disk when. The runs that need it are
// started by a small helper of the tests, itself run under wine; each in a fresh directory.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace harness;

std::string g_windows_dir;  // contatore.exe, and the helpers in tests/

std::string windows_path(const std::string& path) {
  std::string converted = "Z:" + path;
  for (char& c : converted) {
    if (c == '/') c = '\\';
  }
  return converted;
}

// Runs contatore.exe itself, or a helper of the tests, under wine.
void use(const std::string& program) {
  std::vector<std::string> argv = {"wine_tests", "--windows=" + program};
  std::vector<char*> pointers;
  for (auto& argument : argv) pointers.push_back(argument.data());
  parse_arguments(static_cast<int>(pointers.size()), pointers.data());
}

// The options for a helper run under wine with its arguments, then contatore.exe for it to start.
RunOptions through(const std::string& helper, const std::vector<std::string>& arguments) {
  use(g_windows_dir + "/tests/" + helper);
  RunOptions options;
  options.arguments = arguments;
  options.arguments.push_back(windows_path(g_windows_dir + "/contatore.exe"));
  return options;
}

RunResult run_through(const TempDir& dir, const std::string& helper,
                      const std::vector<std::string>& arguments) {
  return run(dir, through(helper, arguments));
}

// The process of contatore.exe that runs in a directory.
std::optional<pid_t> program_in(const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const fs::path where = fs::canonical(directory, ignored);
  for (const auto& process : fs::directory_iterator("/proc", ignored)) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string program = read_file(process.path() / "cmdline").c_str();
    if (!program.ends_with("contatore.exe")) continue;
    if (fs::read_symlink(process.path() / "cwd", ignored) == where) return std::stoi(pid);
  }
  return std::nullopt;
}

bool is_record(const std::string& line) {
  static const std::regex record(
      "[0-9]{1,2}-[0-9]{1,2}-[0-9]{4}  [0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}\r\n");
  return std::regex_match(line, record);
}

const std::string kOneRecord = "1-1-2026  0:0:0\r\n";

TEST(ConsoleWithoutAWindow, EndsTheWaitAtOnceWithStatusZero) {
  TempDir dir;
  const RunResult result = run_through(dir, "start_hidden.exe", {"20000"});
  ASSERT_TRUE(result.status) << "the helper hung";
  EXPECT_EQ(result.err, "") << "the run did not end by itself";
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_TRUE(is_record(read_file(dir.log()))) << testing::PrintToString(read_file(dir.log()));
}

// A log held open without write sharing, or without any sharing, for a moment or for longer than
// the run waits for it.
struct HoldCase {
  const char* name;
  bool no_sharing;  // the count cannot read it either
  const char* milliseconds;
  bool appended;  // the run waited for the file and appended its record
  long long count;
  friend std::ostream& operator<<(std::ostream& os, const HoldCase& c) { return os << c.name; }
};

class HeldLog : public testing::TestWithParam<HoldCase> {};

// How many times the run's opens of the log were tried, from wine's trace of CreateFileW, and
// the lines that are not the trace.
struct Opens {
  int for_appending = 0;
  int for_reading = 0;
  std::string rest;
};

Opens opens_in(const std::string& err) {
  // contatore.exe shares the file with everyone; the helper's own open shares less.
  static const std::string open = R"(:CreateFileW L"registro\.txt" )";
  static const std::string shared = "FILE_SHARE_READ FILE_SHARE_WRITE FILE_SHARE_DELETE +creation ";
  static const std::regex appending(open + shared + "4 ");                  // OPEN_ALWAYS
  static const std::regex reading(open + "GENERIC_READ " + shared + "3 ");  // OPEN_EXISTING
  static const std::regex trace("^[0-9a-f]+:trace:");
  Opens opens;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_search(line, trace)) {
      opens.rest += line + "\n";
    } else if (std::regex_search(line, appending)) {
      ++opens.for_appending;
    } else if (std::regex_search(line, reading)) {
      ++opens.for_reading;
    }
  }
  return opens;
}

TEST_P(HeldLog, WaitsForItAWhileThenGoesOn) {
  const HoldCase& c = GetParam();
  TempDir dir;
  write_file(dir.log(), kOneRecord);
  std::vector<std::string> arguments = {c.milliseconds};
  if (c.no_sharing) arguments.insert(arguments.begin(), "--no-sharing");
  RunOptions options = through("hold_log.exe", arguments);
  options.environment = {"WINEDEBUG=-all,trace+file"};
  const RunResult result = run(dir, options);
  ASSERT_TRUE(result.status) << "the helper hung";
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status) << ": " << result.err;
  const Opens opens = opens_in(result.err);
  const std::string log = read_file(dir.log());
  EXPECT_EQ(result.out, report(c.count));
  if (c.appended) {
    EXPECT_EQ(opens.rest, "released\nended\n") << "the run did not wait for the file";
    ASSERT_GT(log.size(), kOneRecord.size());
    EXPECT_EQ(log.substr(0, kOneRecord.size()), kOneRecord);
    EXPECT_TRUE(is_record(log.substr(kOneRecord.size()))) << testing::PrintToString(log);
  } else {
    EXPECT_EQ(opens.rest, "ended while held\n") << "the run waited for the file too long";
    EXPECT_EQ(log, kOneRecord);
  }
  // The append's open waits, for the holder or until the deadline; the count's open then either
  // finds the file free or the deadline passed, and is tried once: a held log costs the run one
  // wait, not one for each open.
  EXPECT_GT(opens.for_appending, 1) << "the append's open did not wait";
  EXPECT_EQ(opens.for_reading, 1) << "the count's open waited again";
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldLog,
    testing::Values(HoldCase{"ForHalfASecond", false, "500", true, 2},
                    HoldCase{"ForHalfASecondWithoutSharing", true, "500", true, 2},
                    // The log can still be read, and its lines are counted.
                    HoldCase{"ForLongerThanTheRunWaits", false, "20000", false, 1},
                    HoldCase{"ForLongerThanTheRunWaitsWithoutSharing", true, "20000", false, 0}),
    oracle::ByName());

// Windows has no file-size limit, but wine keeps the one of the process it runs in: with a limit
// the record would pass, the file system takes only its first bytes, as a full drive or a quota
// does. The limit is set from outside while the run waits for a log held by another program.
TEST(ShortWrite, IsTakenBackAndTheLogStaysWhole) {
  TempDir dir;
  const std::string before = std::string(498, 'x') + "\r\n";
  write_file(dir.log(), before);
  Job job(dir, through("hold_log.exe", {"--until=" + windows_path(dir.path("go"))}));
  std::optional<pid_t> program;
  ASSERT_TRUE(eventually([&] { return (program = program_in(dir.run())); }, hang_limit()))
      << "the run never started";
  const rlimit limit = {512, 512};
  ASSERT_EQ(::prlimit(*program, RLIMIT_FSIZE, &limit, nullptr), 0);
  write_file(dir.path("go"), "");
  const auto status = job.wait_for_end(hang_limit());
  EXPECT_TRUE(exited_with(status, 0)) << describe(status) << ": " << job.standard_error();
  EXPECT_EQ(job.standard_error(), "released\nended\n") << "the run did not wait for the file";
  EXPECT_EQ(read_file(dir.log()), before) << "a piece of the record landed";
  EXPECT_EQ(job.standard_output(), report(1));
}

// A full drive whose log has room left in its last page: the record fits in what the file system
// has already given the log, as a shell's >> there shows, and is appended.
TEST(FullDrive, TakesARecordThatFitsInTheLogsLastPage) {
  TempDir dir;
  const MountedFileSystem fs(dir.path("disk.img"), dir.run(), {"tmpfs", "8k"});
  if (!fs.unavailable().empty()) GTEST_SKIP() << fs.unavailable();
  // One 4 KiB page with 36 bytes free, more than a record needs; the other page is filled.
  const std::string before = std::string(4058, 'x') + "\r\n";
  write_file(dir.log(), before);
  fill(dir.run() + "/filler");
  use(g_windows_dir + "/contatore.exe");
  const RunResult result = run(dir);
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(2));
  const std::string log = read_file(dir.log());
  ASSERT_GT(log.size(), before.size()) << "no record";
  EXPECT_EQ(log.substr(0, before.size()), before);
  EXPECT_TRUE(is_record(log.substr(before.size()))) << testing::PrintToString(log);
}

// The record's write, as the system calls of wine show it, is synced to the disk before the
// report is written.
TEST(Record, IsOnTheDiskBeforeTheReport) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  use(g_windows_dir + "/contatore.exe");
  const std::string trace = dir.path("trace");
  const RunResult result =
      run(dir, {.prefix = {"strace", "-f", "--seccomp-bpf", "-y", "-o", trace, "-e",
                           "trace=write,pwrite64,writev,pwritev,fsync,fdatasync"}});
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  ASSERT_EQ(result.out, report(1));
  // Each step, in this order, on lines of its own.
  const std::regex steps[] = {std::regex("write[v64]*\\([0-9]+<[^>]*/registro\\.txt>"),
                              std::regex("f(data)?sync\\([0-9]+<[^>]*/registro\\.txt>"),
                              std::regex("write\\([0-9]+<[^>]*/stdout[^>]*>, \"Il programma")};
  std::size_t step = 0;
  std::istringstream lines(read_file(trace));
  for (std::string line; step < std::size(steps) && std::getline(lines, line);) {
    if (std::regex_search(line, steps[step])) ++step;
  }
  EXPECT_EQ(step, std::size(steps))
      << "the record's write, its sync and the report: only " << step << " of them, in this order";
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::string dir = "--windows-dir=";
    if (argument.rfind(dir, 0) == 0) g_windows_dir = argument.substr(dir.size());
  }
  // The wine prefix, and wine's settings.
  parse_arguments(argc, argv);
  return RUN_ALL_TESTS();
}
