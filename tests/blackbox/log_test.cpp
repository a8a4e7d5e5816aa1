// SPDX-License-Identifier: MIT
// Runs without a terminal: the log, the count and the report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace harness;
using oracle::is_record;
using oracle::lines_of;
using namespace std::string_literals;

std::string record_of(time_t second) {
  tm local;
  localtime_r(&second, &local);
  char text[80];  // six ints of any value and the separators
  const int length =
      snprintf(text, sizeof text, "%d-%d-%d  %d:%d:%d\r\n", local.tm_mday, local.tm_mon + 1,
               local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

// The records a run between two readings of the clock may have written.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): from and to, in the order of time
std::set<std::string> records_between(time_t from, time_t to) {
  std::set<std::string> records;
  for (time_t second = from; second <= to; ++second) records.insert(record_of(second));
  return records;
}

std::string fixture(const std::string& name) {
  return read_file(CONTATORE_FIXTURES "/" + name);
}

TEST(FirstRun, CreatesTheLogWithOneRecordOfTheLocalTimeAndReportsOne) {
  TempDir dir;
  const time_t before = time(nullptr);
  const RunResult result = run(dir);
  const time_t after = time(nullptr);
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(1));
  EXPECT_EQ(result.err, "");
  const std::string log = read_file(dir.log());
  EXPECT_TRUE(records_between(before, after).count(log)) << "log: " << testing::PrintToString(log);
}

TEST(Runs, EachRunAppendsOneRecordAndReportsTheNewCount) {
  TempDir dir;
  for (int n = 1; n <= 10; ++n) {
    const RunResult result = run(dir);
    ASSERT_TRUE(exited_with(result.status, 0)) << "run " << n << ": " << describe(result.status);
    EXPECT_EQ(result.out, report(n));
    EXPECT_EQ(result.err, "");
  }
  const auto lines = lines_of(read_file(dir.log()));
  ASSERT_EQ(lines.size(), 10u);
  for (const auto& line : lines) EXPECT_TRUE(is_record(line)) << testing::PrintToString(line);
}

TEST(Runs, UseTheLogOfTheirWorkingDirectory) {
  TempDir dir;
  const std::string first = dir.run() + "/first", second = dir.run() + "/second";
  ASSERT_EQ(mkdir(first.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(second.c_str(), 0777), 0);
  EXPECT_EQ(run(dir, {.directory = first}).out, report(1));
  EXPECT_EQ(run(dir, {.directory = first}).out, report(2));
  EXPECT_EQ(run(dir, {.directory = second}).out, report(1));
  EXPECT_EQ(lines_of(read_file(first + "/registro.txt")).size(), 2u);
  EXPECT_EQ(lines_of(read_file(second + "/registro.txt")).size(), 1u);
  EXPECT_FALSE(exists(dir.log()));
}

TEST(Runs, IgnoreTheirArguments) {
  TempDir dir;
  const RunResult result = run(dir, {.arguments = {"--help", "-n", "5", "registro.txt"}});
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(1));
  EXPECT_EQ(lines_of(read_file(dir.log())).size(), 1u);
}

// A log as someone left it: the run appends its record right after the last byte and counts
// the line ends, whatever the lines hold.
struct LogCase {
  const char* name;
  std::string before;
  long long count;  // the report after the run
  friend std::ostream& operator<<(std::ostream& os, const LogCase& c) { return os << c.name; }
};

class ExistingLog : public testing::TestWithParam<LogCase> {};

TEST_P(ExistingLog, GetsOneRecordAppendedAndCountsItsLineEnds) {
  TempDir dir;
  write_file(dir.log(), GetParam().before);
  const RunResult result = run(dir);
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(GetParam().count));
  const std::string log = read_file(dir.log());
  ASSERT_GT(log.size(), GetParam().before.size());
  EXPECT_EQ(log.compare(0, GetParam().before.size(), GetParam().before), 0) << "the log changed";
  const std::string added = log.substr(GetParam().before.size());
  EXPECT_TRUE(is_record(added)) << testing::PrintToString(added);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, ExistingLog,
    testing::Values(LogCase{"Empty", "", 1},
                    LogCase{"TwoRecords", "1-1-2026  0:0:0\r\n2-1-2026  0:0:0\r\n", 3},
                    // The record joins the unfinished line, which then counts once.
                    LogCase{"NoFinalLineEnd", "1-1-2026  0:0:0\r\n2-1-2026  0:0:0", 2},
                    LogCase{"LfOnly", fixture("lf_only.txt"), 4},
                    LogCase{"EmptyLines", "\r\n\r\n\n", 4},
                    LogCase{"HandEdited", fixture("hand_edited.txt"), 6},
                    LogCase{"BinaryBytes", fixture("binary.bin"), 5},
                    LogCase{"CtrlZIsText", "1-1-2026  0:0:0\r\n\x1a\r\n2-1-2026  0:0:0\r\n", 4},
                    LogCase{"MultiMegabyteSingleLine", std::string(5 << 20, 'x'), 1},
                    LogCase{"MultiMegabyteLine", std::string(5 << 20, 'x') + "\r\n", 2},
                    // CR as the last byte of the first mebibyte and LF as the first of the
                    // next: the pair is one line end, wherever the reads split the log.
                    LogCase{"CrLfAcrossAMebibyte", std::string((1 << 20) - 1, 'x') + "\r\n", 2}),
    oracle::ByName());

TEST(ExistingLog, ReachedThroughALinkIsFollowed) {
  TempDir dir;
  const std::string target = dir.path("elsewhere.txt");
  write_file(target, "1-1-2026  0:0:0\r\n");
  ASSERT_EQ(symlink(target.c_str(), dir.log().c_str()), 0);
  EXPECT_EQ(run(dir).out, report(2));
  const auto lines = lines_of(read_file(target));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(is_record(lines[1]));
}

// Something that is not a regular file under the log's name: never written, never read, and the
// run still ends at once, reporting 0.
struct OddLog {
  const char* name;
  // Makes the thing; returns a check that it was left alone, or nothing.
  std::function<std::function<void()>(const TempDir&)> make;
  const char* not_under_wine = nullptr;  // why the case does not apply to the Windows build
  friend std::ostream& operator<<(std::ostream& os, const OddLog& c) { return os << c.name; }
};

class NotARegularFile : public testing::TestWithParam<OddLog> {};

TEST_P(NotARegularFile, IsLeftAloneAndCountsZero) {
  if (program().windows && GetParam().not_under_wine) GTEST_SKIP() << GetParam().not_under_wine;
  TempDir dir;
  const auto check_left_alone = GetParam().make(dir);
  const RunResult result = run(dir);
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(0));
  EXPECT_EQ(result.err, "");
  if (check_left_alone) check_left_alone();
}

std::function<void()> link_to(const std::string& target, const TempDir& dir) {
  EXPECT_EQ(symlink(target.c_str(), dir.log().c_str()), 0);
  return {};
}

INSTANTIATE_TEST_SUITE_P(
    Odd, NotARegularFile,
    testing::Values(
        OddLog{"Directory",
               [](const TempDir& dir) -> std::function<void()> {
                 EXPECT_EQ(mkdir(dir.log().c_str(), 0777), 0);
                 write_file(dir.log() + "/inside.txt", "a\r\nb\r\n");
                 return [&dir] { EXPECT_EQ(read_file(dir.log() + "/inside.txt"), "a\r\nb\r\n"); };
               }},
        OddLog{"FifoWithoutReaderOrWriter",
               [](const TempDir& dir) -> std::function<void()> {
                 EXPECT_EQ(mkfifo(dir.log().c_str(), 0666), 0);
                 return {};
               }},
        // Held open by another program for reading and writing: opening it either way would
        // succeed, a write would reach that program, and a read would wait for it forever.
        OddLog{"FifoHeldOpenByAnotherProgram",
               [](const TempDir& dir) -> std::function<void()> {
                 EXPECT_EQ(mkfifo(dir.log().c_str(), 0666), 0);
                 const int held = open(dir.log().c_str(), O_RDWR | O_NONBLOCK);
                 EXPECT_GE(held, 0);
                 return [held] {
                   char byte;
                   EXPECT_EQ(read(held, &byte, 1), -1) << "the run wrote into the FIFO";
                   close(held);
                 };
               }},
        // Another program waits in open() for a reader: opening the FIFO, even to close it again
        // at once, would let that program go on.
        OddLog{"FifoThatAnotherProgramWaitsToWriteTo",
               [](const TempDir& dir) -> std::function<void()> {
                 EXPECT_EQ(mkfifo(dir.log().c_str(), 0666), 0);
                 const std::string fifo = dir.log();
                 const pid_t writer = fork();
                 if (writer == 0) _exit(open(fifo.c_str(), O_WRONLY) >= 0 ? 0 : 1);
                 return [writer] {
                   int status;
                   EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the run opened the FIFO";
                   kill(writer, SIGKILL);
                   waitpid(writer, &status, 0);
                 };
               },
               "Windows has no FIFOs; wine shows one as a file, told apart only once opened"},
        OddLog{"LinkToAFifo",
               [](const TempDir& dir) {
                 EXPECT_EQ(mkfifo(dir.path("fifo").c_str(), 0666), 0);
                 return link_to(dir.path("fifo"), dir);
               }},
        OddLog{"LinkToAnEndlessDevice",
               [](const TempDir& dir) { return link_to("/dev/zero", dir); }},
        OddLog{"LinkToTheNullDevice", [](const TempDir& dir) { return link_to("/dev/null", dir); }},
        OddLog{"LinkToADirectory", [](const TempDir& dir) { return link_to(dir.root(), dir); }},
        OddLog{"Socket",
               [](const TempDir& dir) -> std::function<void()> {
                 const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                 sockaddr_un address = {};
                 address.sun_family = AF_UNIX;
                 const std::string path = dir.log();
                 EXPECT_LT(path.size(), sizeof address.sun_path);
                 path.copy(address.sun_path, sizeof address.sun_path - 1);
                 EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                 close(fd);
                 return {};
               }}),
    oracle::ByName());

// Faults injected with strace into the system calls on the log alone (-P). A sanitized build's
// leak check cannot run under ptrace, and would fail the run's end.
std::vector<std::string> strace_injecting(const std::string& injection) {
  return {
      "strace", "-f", "-qq", "-o", "/dev/null", "-P", "registro.txt", "-e", "inject=" + injection};
}
const char kNoLeakCheck[] = "ASAN_OPTIONS=detect_leaks=0";

std::optional<std::string> strace_unavailable() {
  if (program().windows) return "the faults are injected into Linux system calls";
  if (program().emulated) return "strace would see the emulator's system calls";
  // NOLINTNEXTLINE(cert-env33-c): whether the shell finds strace is the question
  if (std::system("command -v strace >/dev/null 2>&1") != 0) return "strace is not installed";
  return std::nullopt;
}

// The processes below this one, children first.
std::vector<pid_t> descendants_of(pid_t process) {
  std::vector<pid_t> found;
  const std::string tasks = "/proc/" + std::to_string(process) + "/task";
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::istringstream children(read_file(task.path() / "children"));
    for (pid_t child; children >> child;) {
      found.push_back(child);
      const auto below = descendants_of(child);
      found.insert(found.end(), below.begin(), below.end());
    }
  }
  return found;
}

// Whether the process is in openat() of registro.txt, and has not yet opened it: the system
// call's number and arguments from /proc/PID/syscall, the name from the process's memory.
bool opening_the_log(pid_t process) {
  std::istringstream call(read_file("/proc/" + std::to_string(process) + "/syscall"));
  long number = -1;
  std::string directory, name_at;
  if (!(call >> number >> directory >> name_at) || number != SYS_openat) return false;
  const int memory = open(("/proc/" + std::to_string(process) + "/mem").c_str(), O_RDONLY);
  if (memory < 0) return false;
  char name[sizeof "registro.txt"] = {};
  const ssize_t got =
      pread(memory, name, sizeof name, static_cast<off_t>(std::stoull(name_at, nullptr, 16)));
  close(memory);
  return got == static_cast<ssize_t>(sizeof name) &&
         std::string(name, sizeof name) == std::string("registro.txt", sizeof name);
}

// The name replaced between the run's look at it, which finds a regular file, and its open:
// the open must still take only a regular file of an ordinary file system. The first open of
// the log is held back (strace) until the test has put something else under its name.
struct SwappedLog {
  const char* name;
  // Makes the thing at path; returns a check that it was left alone.
  std::function<std::function<void()>(const std::string& path, const TempDir&)> make;
  // A command the run goes through (a namespace of its own), "$0" "$@" being the run.
  std::vector<std::string> around = {};
  const char* needs_root = nullptr;  // why the case needs root, or null
  friend std::ostream& operator<<(std::ostream& os, const SwappedLog& c) { return os << c.name; }
};

class NameSwappedAfterTheLook : public testing::TestWithParam<SwappedLog> {};

TEST_P(NameSwappedAfterTheLook, IsNeitherWrittenNorReadAndCountsZero) {
  if (const auto why = strace_unavailable()) GTEST_SKIP() << *why;
  const SwappedLog& c = GetParam();
  if (c.needs_root && geteuid() != 0) GTEST_SKIP() << c.needs_root;
  TempDir dir;
  const std::string before = "1-1-2026  0:0:0\r\n2-1-2026  0:0:0\r\n";
  write_file(dir.log(), before);
  const std::string original = dir.path("original");
  ASSERT_EQ(link(dir.log().c_str(), original.c_str()), 0);  // the file the run looked at
  const std::string swap = dir.run() + "/swap";
  const auto check_left_alone = c.make(swap, dir);

  RunOptions options = {.prefix = c.around, .environment = {kNoLeakCheck}};
  const auto strace = strace_injecting("openat:delay_enter=2000000:when=1");
  options.prefix.insert(options.prefix.end(), strace.begin(), strace.end());
  Job job(dir, options);
  pid_t opening = -1;
  ASSERT_TRUE(eventually(
      [&] {
        for (const pid_t p : descendants_of(job.pid())) {
          if (opening_the_log(p)) return opening = p, true;
        }
        return false;
      },
      hang_limit()))
      << "the run never came to its open of the log";
  ASSERT_EQ(rename(swap.c_str(), dir.log().c_str()), 0);
  const auto status = job.wait_for_end(hang_limit());
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);
  EXPECT_EQ(job.standard_output(), report(0));
  EXPECT_EQ(read_file(original), before) << "the file looked at was written after all";
  check_left_alone();
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, NameSwappedAfterTheLook,
    testing::Values(
        // Held open by another program, so that a record written to it would wait there.
        SwappedLog{"ByAFifo",
                   [](const std::string& path, const TempDir&) -> std::function<void()> {
                     EXPECT_EQ(mkfifo(path.c_str(), 0666), 0);
                     const int held = open(path.c_str(), O_RDWR | O_NONBLOCK);
                     EXPECT_GE(held, 0);
                     return [held] {
                       char byte;
                       EXPECT_EQ(read(held, &byte, 1), -1) << "the run wrote into the FIFO";
                       close(held);
                     };
                   }},
        // A terminal, whose other side shows what would be written to it.
        SwappedLog{"ByALinkToADevice",
                   [](const std::string& path, const TempDir&) -> std::function<void()> {
                     auto tty = std::make_shared<Pty>();
                     EXPECT_EQ(symlink(tty->slave_path().c_str(), path.c_str()), 0);
                     return [tty] { EXPECT_EQ(tty->shown(), "") << "the run wrote to the device"; };
                   }},
        // The host name, in a namespace of the run's own, read back after the run.
        SwappedLog{
            "ByALinkToAKernelFile",
            [](const std::string& path, const TempDir& dir) -> std::function<void()> {
              EXPECT_EQ(symlink("/proc/sys/kernel/hostname", path.c_str()), 0);
              const std::string hostname = read_file("/proc/sys/kernel/hostname");
              const std::string shown = dir.path("hostname");
              return [hostname, shown] {
                EXPECT_EQ(read_file(shown), hostname) << "the record became the host name";
              };
            },
            {"unshare", "--uts", "sh", "-c",
             "\"$0\" \"$@\"; status=$?; cat /proc/sys/kernel/hostname >../hostname; exit $status"},
            "a namespace of the run's own needs root"}),
    oracle::ByName());

// lstat failing for a reason other than a missing name (an I/O error of the disk, no memory
// for the look): the append opens the log all the same, creating it when it is missing, and
// the run goes on as usual.
struct LookCase {
  const char* name;
  const char* before;  // the log's content; none when null
  friend std::ostream& operator<<(std::ostream& os, const LookCase& c) { return os << c.name; }
};

class FailedLook : public testing::TestWithParam<LookCase> {};

TEST_P(FailedLook, StillGivesTheLogItsRecord) {
  if (const auto why = strace_unavailable()) GTEST_SKIP() << *why;
  const LookCase& c = GetParam();
  TempDir dir;
  const std::string before = c.before ? c.before : "";
  if (c.before) write_file(dir.log(), before);
  // The first look at the log's name is the append's lstat.
  const RunResult result = run(
      dir, {.prefix = strace_injecting("%%stat:error=EIO:when=1"), .environment = {kNoLeakCheck}});
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  // (The error stream is strace's too.)
  EXPECT_EQ(result.out, report(static_cast<long long>(lines_of(before).size()) + 1));
  const std::string log = read_file(dir.log());
  ASSERT_GT(log.size(), before.size());
  EXPECT_EQ(log.substr(0, before.size()), before);
  EXPECT_TRUE(is_record(log.substr(before.size()))) << testing::PrintToString(log);
}

INSTANTIATE_TEST_SUITE_P(Looks, FailedLook,
                         testing::Values(LookCase{"OfAnExistingLog", "1-1-2026  0:0:0\r\n"},
                                         LookCase{"OfAMissingLog", nullptr}),
                         oracle::ByName());

// File modes that forbid writing or reading. Root ignores them, so these run as an ordinary user.
struct ModeCase {
  const char* name;
  const char* before;  // the log's content; none when null
  mode_t log_mode;
  mode_t directory_mode;
  long long count;
  bool appended;
  const char* not_under_wine = nullptr;  // why the case does not apply to the Windows build
  friend std::ostream& operator<<(std::ostream& os, const ModeCase& c) { return os << c.name; }
};

class Permissions : public testing::TestWithParam<ModeCase> {};

TEST_P(Permissions, ForbiddenWritesAndReadsAreSilentAndTheRunEndsAsUsual) {
  if (const auto reason = unprivileged_unavailable()) GTEST_SKIP() << *reason;
  const ModeCase& c = GetParam();
  if (program().windows && c.not_under_wine != nullptr) GTEST_SKIP() << c.not_under_wine;
  TempDir dir;
  if (c.before != nullptr) {
    write_file(dir.log(), c.before);
    ASSERT_EQ(chmod(dir.log().c_str(), c.log_mode), 0);
  }
  ASSERT_EQ(chmod(dir.run().c_str(), c.directory_mode), 0);
  const RunResult result = run(dir, {.unprivileged = true});
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(c.count));
  EXPECT_EQ(result.err, "");
  chmod(dir.run().c_str(), 0777);
  if (c.before == nullptr) {
    EXPECT_FALSE(exists(dir.log()));
    return;
  }
  chmod(dir.log().c_str(), 0644);
  const std::string log = read_file(dir.log());
  if (c.appended) {
    EXPECT_EQ(log.substr(0, std::string(c.before).size()), c.before);
    EXPECT_TRUE(is_record(log.substr(std::string(c.before).size())));
  } else {
    EXPECT_EQ(log, c.before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Permissions,
    testing::Values(
        ModeCase{"ReadOnlyLogIsCountedAndKept", "a\r\nb\r\nc\r\n", 0444, 0777, 3, false},
        ModeCase{"WriteOnlyLogGetsItsRecordAndCountsZero", "a\r\nb\r\n", 0222, 0777, 0, true,
                 "Windows has no write-only file mode, and wine does not append to a file it may "
                 "not read"},
        ModeCase{"LogWithoutAccessCountsZero", "a\r\nb\r\n", 0000, 0777, 0, false},
        ModeCase{"ReadOnlyDirectoryGetsNoLog", nullptr, 0, 0555, 0, false}),
    oracle::ByName());

// Standard output that cannot take the report: the record is kept, no signal ends the run.
struct OutputCase {
  const char* name;
  Output output;
  friend std::ostream& operator<<(std::ostream& os, const OutputCase& c) { return os << c.name; }
};

class FailingOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(FailingOutput, ChangesNothingElse) {
  TempDir dir;
  const RunResult result = run(dir, {.standard_output = GetParam().output});
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.err, "");
  const auto lines = lines_of(read_file(dir.log()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(is_record(lines[0]));
  EXPECT_EQ(run(dir).out, report(2));
}

INSTANTIATE_TEST_SUITE_P(Outputs, FailingOutput,
                         testing::Values(OutputCase{"Closed", Output::kClosed},
                                         OutputCase{"FullDevice", Output::kFullDevice},
                                         OutputCase{"PipeWithoutReader", Output::kBrokenPipe}),
                         oracle::ByName());

// A file-size limit (ulimit -f) that the record would pass: no byte of it is written, and no
// SIGXFSZ ends the run.
struct LimitCase {
  const char* name;
  std::size_t log_bytes;  // one line of this many bytes, line end included
  long long limit;
  bool appended;
  friend std::ostream& operator<<(std::ostream& os, const LimitCase& c) { return os << c.name; }
};

class FileSizeLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(FileSizeLimit, LetsTheRecordInWholeOrNotAtAll) {
  if (program().windows) GTEST_SKIP() << "Windows has no file-size limit";
  const LimitCase& c = GetParam();
  TempDir dir;
  const std::string before = std::string(c.log_bytes - 2, 'x') + "\r\n";
  write_file(dir.log(), before);
  const RunResult result = run(dir, {.file_size_limit = c.limit});
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(c.appended ? 2 : 1));
  EXPECT_EQ(result.err, "");
  const std::string log = read_file(dir.log());
  if (!c.appended) {
    EXPECT_EQ(log, before) << "the log changed";
    return;
  }
  ASSERT_GT(log.size(), before.size());
  EXPECT_EQ(log.substr(0, before.size()), before);
  EXPECT_TRUE(is_record(log.substr(before.size())));
}

INSTANTIATE_TEST_SUITE_P(Limits, FileSizeLimit,
                         testing::Values(LimitCase{"RecordWouldPassTheLimit", 500, 512, false},
                                         LimitCase{"LogAtTheLimit", 512, 512, false},
                                         LimitCase{"RecordWithinTheLimit", 400, 512, true}),
                         oracle::ByName());

TEST(FileSizeLimit, OfZeroEndsNoRun) {
  if (program().windows) GTEST_SKIP() << "Windows has no file-size limit";
  TempDir dir;
  // Even the report cannot be written to its file: only the exit status tells.
  const RunResult result = run(dir, {.file_size_limit = 0});
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(read_file(dir.log()), "");
}

// A small file system of the test's own over the run directory, unmounted afterwards.
class FullFileSystem : public testing::TestWithParam<std::string> {};

TEST_P(FullFileSystem, KeepsTheLogWholeAndAppendsOnceThereIsRoom) {
  TempDir dir;
  // tmpfs reserves the room for a write; ext2 cannot, so there a write runs out of it halfway.
  const MountedFileSystem fs(dir.path("disk.img"), dir.run(),
                             {GetParam(), GetParam() == "tmpfs" ? "64k" : "1M"});
  if (!fs.unavailable().empty()) GTEST_SKIP() << fs.unavailable();
  // The log's last page has 5 bytes free, fewer than a record needs, and nothing else is free:
  // a record would land in two pieces, and the second would find no room.
  std::string before;
  for (int i = 0; i < 10; ++i) before += "1-1-2026  0:0:0\r\n";
  before += std::string(4096 - 5 - before.size() - 2, 'x') + "\r\n";
  write_file(dir.log(), before);
  // A time stamp of long ago, which any write or cut would change.
  const timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.log().c_str(), long_ago, 0), 0);
  fill(dir.run() + "/filler");

  RunResult result = run(dir);
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(11));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(dir.log()), before) << "a piece of the record landed";
  // Where the file system tells that the record has no room, no byte is even tried: the Windows
  // build asks for the free space, and Linux reserves it where the file system can.
  if (program().windows || GetParam() == "tmpfs") {
    struct stat st;
    ASSERT_EQ(stat(dir.log().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, long_ago[1].tv_sec) << "the log was written to and cut back";
  }

  ASSERT_EQ(unlink((dir.run() + "/filler").c_str()), 0);
  result = run(dir);
  EXPECT_EQ(result.out, report(12));
  const std::string log = read_file(dir.log());
  ASSERT_GT(log.size(), before.size());
  EXPECT_EQ(log.substr(0, before.size()), before);
  EXPECT_TRUE(is_record(log.substr(before.size())))
      << testing::PrintToString(log.substr(before.size()));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FullFileSystem, testing::Values("tmpfs", "ext2"),
                         [](const auto& info) { return info.param; });

// The clock set by faketime: every reading the calendar holds is a record; a year that the
// record's field cannot hold writes none.
struct ClockCase {
  const char* name;
  const char* clock;   // faketime's timestamp, in UTC
  const char* record;  // the whole record as a pattern; none when null
  friend std::ostream& operator<<(std::ostream& os, const ClockCase& c) { return os << c.name; }
};

class Clock : public testing::TestWithParam<ClockCase> {};

// The settings that fake the run's clock with faketime's library, given straight to the run: a
// date stands still, so that the run reads that very second; seconds since 1970 (@...) start
// the clock there and let it run. The faketime command would share the time with the run
// through a semaphore and memory in /dev/shm named after its process id, and stops when a pair
// that a killed faketime left there has its id: this case shares nothing, so the library is
// told to use no shared memory.
std::vector<std::string> fake_clock(const std::string& clock) {
  std::string setting = clock;
  if (clock[0] == '@') {
    // As an offset from now, which is how faketime hands such a time on.
    setting = std::to_string(std::stoll(clock.substr(1)) - time(nullptr));
    setting.insert(0, 1, '+');
  }
  return {"LD_PRELOAD=/usr/$LIB/faketime/libfaketime.so.1", "FAKETIME=" + setting,
          "FAKETIME_DISABLE_SHM=1"};
}

TEST_P(Clock, GivesTheRecordOfItsReading) {
  if (program().windows) GTEST_SKIP() << "faketime does not reach the clock that wine reads";
  // NOLINTNEXTLINE(cert-env33-c): whether the shell finds faketime is the question
  if (std::system("command -v faketime >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "faketime is not installed";
  }
  const ClockCase& c = GetParam();
  TempDir dir;
  write_file(dir.log(), "1-1-2026  0:0:0\r\n");
  std::vector<std::string> environment = fake_clock(c.clock);
  environment.emplace_back("TZ=UTC");
  // A sanitized build lets faketime's library load before its own.
  environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
  const RunResult result = run(dir, {.environment = environment});
  EXPECT_TRUE(exited_with(result.status, 0)) << describe(result.status);
  EXPECT_EQ(result.out, report(c.record ? 2 : 1));
  EXPECT_EQ(result.err, "");
  const std::string added = read_file(dir.log()).substr(17);
  if (c.record) {
    EXPECT_TRUE(std::regex_match(added, std::regex(c.record))) << testing::PrintToString(added);
  } else {
    EXPECT_EQ(added, "") << "a record of a time the calendar or the record cannot hold";
  }
}

// Clocks this far ahead are read through a double by faketime, so only the year is exact.
INSTANTIATE_TEST_SUITE_P(
    Readings, Clock,
    testing::Values(ClockCase{"LastSecondBefore1970", "1969-12-31 23:59:59",
                              "31-12-1969  23:59:59\r\n"},
                    ClockCase{"PastTheYear2038", "2038-01-19 03:14:08", "19-1-2038  3:14:8\r\n"},
                    ClockCase{"YearAnIntHolds", "@67767976216296000",
                              "[0-9]+-[0-9]+-2147483647  [0-9]+:[0-9]+:[0-9]+\r\n"},
                    ClockCase{"YearPastWhatAnIntHolds", "@67767976247918400", nullptr},
                    // Past the year the calendar's own field holds: the local time cannot be
                    // told at all (localtime_r fails).
                    ClockCase{"YearPastWhatTheCalendarHolds", "@67768100000000000", nullptr}),
    oracle::ByName());

}  // namespace
