// SPDX-License-Identifier: MIT
// A bracketed paste of each size given, typed at a pseudo-terminal during a run's pause as fast as
// the run reads it: the run's peak resident memory, how long the paste took to type, how long the
// run went on once the paste's end marker was typed, and how many bytes it left unread (none, if
// the paste was one key). A paste is one key of any length and the reader keeps no copy of it, so
// the peak should be the same for every size.
//
// usage: paste_memory CONTATORE [BYTES...]   (1 KiB, 2 MiB and 64 MiB when no size is given)
// Runs CONTATORE in a scratch directory under $TMPDIR (or /tmp), which it removes again.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "paste_memory: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Writes all of `bytes` to the terminal's master side as fast as the other side takes them.
void type(int master, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(master, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) die("write to the terminal");
    done += static_cast<std::size_t>(put);
  }
}

struct Result {
  long peak_kib = 0;
  double typing_ms = 0;
  double after_end_marker_ms = 0;
  std::size_t left_unread = 0;
};

Result run_with_paste(const char* contatore, const std::string& directory, std::size_t bytes) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) die("posix_openpt");
  const std::string slave_path = ::ptsname(master);
  const int slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) die("open the terminal");

  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    // The run's own session, the pseudo-terminal its controlling terminal, its report dropped.
    const int tty = ::setsid() < 0 ? -1 : ::open(slave_path.c_str(), O_RDWR);
    const int null = ::open("/dev/null", O_RDWR);
    if (tty < 0 || null < 0 || ::chdir(directory.c_str()) != 0) _exit(126);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(contatore, contatore, static_cast<char*>(nullptr));
    _exit(127);
  }

  // The pause has begun once the run has turned off line editing, echo and the signal keys.
  const auto started = Clock::now();
  for (;;) {
    termios mode = {};
    if (::tcgetattr(slave, &mode) == 0 && (mode.c_lflag & (ICANON | ECHO | ISIG)) == 0) break;
    if (ms_since(started) > 10'000) {
      std::fprintf(stderr, "paste_memory: the run never began its pause\n");
      std::exit(1);
    }
    ::usleep(1000);
  }

  std::string paste = "\x1b[200~";
  const std::string line = "echo pasted line\r";
  while (paste.size() + line.size() <= bytes) paste += line;
  paste.append(bytes > paste.size() ? bytes - paste.size() : 0, 'x');
  Result result;
  const auto typing = Clock::now();
  type(master, paste);
  type(master, "\x1b[201~");
  result.typing_ms = ms_since(typing);
  const auto end_marker = Clock::now();

  int status = 0;
  rusage usage = {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die("wait4");
  }
  result.after_end_marker_ms = ms_since(end_marker);
  result.peak_kib = usage.ru_maxrss;  // in KiB on Linux

  // What the run left unread.
  termios raw = {};
  ::tcgetattr(slave, &raw);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(slave, TCSANOW, &raw);
  int queued = 0;
  if (::ioctl(slave, FIONREAD, &queued) == 0 && queued > 0) {
    result.left_unread = static_cast<std::size_t>(queued);
  }
  ::close(slave);
  ::close(master);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "paste_memory: the run did not exit with status 0\n");
    std::exit(1);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: paste_memory CONTATORE [BYTES...]\n");
    return 2;
  }
  char* const contatore = ::realpath(argv[1], nullptr);  // the run starts in another directory
  if (contatore == nullptr) die(argv[1]);
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {std::size_t{1} << 10, std::size_t{2} << 20, std::size_t{64} << 20};

  const char* tmp = std::getenv("TMPDIR");
  std::string directory =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/paste_memory.XXXXXX";
  if (::mkdtemp(directory.data()) == nullptr) die("mkdtemp");
  const std::string log = directory + "/registro.txt";

  std::printf("%12s  %14s  %10s  %18s  %11s\n", "paste bytes", "peak RSS KiB", "typing ms",
              "after end mark ms", "left unread");
  for (const std::size_t size : sizes) {
    const Result r = run_with_paste(contatore, directory, size);
    std::printf("%12zu  %14ld  %10.1f  %18.1f  %11zu\n", size, r.peak_kib, r.typing_ms,
                r.after_end_marker_ms, r.left_unread);
    std::fflush(stdout);
  }
  ::unlink(log.c_str());
  ::rmdir(directory.c_str());
  std::free(contatore);
  return 0;
}
