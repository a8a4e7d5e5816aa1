// SPDX-License-Identifier: MIT
// The pause at the controlling terminal, /dev/tty, whatever standard input is.
//
// The run holds the terminal from its start: while it logs and counts, a quiet mode keeps what
// is typed unechoed and unedited for the pause, with Ctrl+C and Ctrl+Z still signals; the pause
// then sets the wait mode, where they are keys too. The terminal's mode belongs to the
// foreground process group: the run sets its modes only while its group is in the foreground,
// and gives the mode it found back on every way out it can catch. A run in the background reads
// as any background reader does: the terminal stops it (SIGTTIN) until it is brought to the
// foreground, and the SIGCONT handler then sets the run's mode, as it does after any stop. Every
// change of the mode is made with all signals blocked, SIGTTOU included, so that no change is
// ever held up by a stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "key_bytes.hpp"
#include "key_pause.hpp"
#include "signal_mask_posix.hpp"

namespace contatore {

namespace {

// The bytes of one key arrive together; a byte that has not come within this time belongs to
// the next key, which tells Escape alone from the start of an escape sequence.
constexpr std::chrono::milliseconds kKeyBytesTimeout{100};
// A long paste comes in parts: a terminal multiplexer hands it on in bursts 100 to 200 ms apart.
// Until its end marker no key can come, so the reader waits far longer for the next part; a
// paste whose end never comes still ends the wait after this.
constexpr std::chrono::milliseconds kPastePartTimeout{2000};

// Signals whose default action ends the process and that can be caught; real-time signals too.
// SIGPIPE and SIGXFSZ are not among them: the run ignores both.
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV, SIGUSR2,   SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#if defined(__linux__)
    SIGPWR,  SIGSTKFLT,  // elsewhere, where they exist, their default is to be ignored
#endif
};

// Room for the action of every signal number, real-time ones included.
constexpr int kSignalSlots = NSIG;

// What the signal handlers share with the run. The run changes it only with all signals
// blocked, and each handler runs with all others blocked.
int g_tty = -1;
termios g_mode_found;  // the mode the terminal had when the run last set a mode of its own
termios g_set_mode;    // the mode the run set last, as the terminal reports it
volatile sig_atomic_t g_mode_is_ours = 0;  // the run set a mode and has not given it back
volatile sig_atomic_t g_waiting = 0;       // the pause has begun: the wait mode, not the quiet one
volatile sig_atomic_t g_set_waiting = 0;   // which of the two g_set_mode is
// The system drops a stop sent to the group of a session's leader (`xterm -e contatore`): no
// process outside the session could continue it.
volatile sig_atomic_t g_stops_dropped = 0;
sigset_t g_run_mask;  // the signal mask the run had, and has again outside the mode changes
struct sigaction g_previous_action[kSignalSlots];
bool g_action_saved[kSignalSlots];

// Field by field, since memcmp need not be safe in a signal handler.
// async-signal-safe: called from set_run_mode() and restore_found_mode().
bool same_mode(const termios& a, const termios& b) {
  if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
      a.c_lflag != b.c_lflag || ::cfgetispeed(&a) != ::cfgetispeed(&b) ||
      ::cfgetospeed(&a) != ::cfgetospeed(&b)) {
    return false;
  }
  for (int i = 0; i < NCCS; ++i) {
    if (a.c_cc[i] != b.c_cc[i]) return false;
  }
  return true;
}

// The quiet mode while the run logs and counts, and the wait mode of the pause. Both take each
// byte as it comes, since the terminal applies its mode as bytes arrive, not as they are read.
// async-signal-safe: called from set_run_mode().
termios run_mode_of(const termios& found, bool waiting) {
  termios mode = found;
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON);         // each byte at once, no line editing
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);  // nothing echoed
  if (waiting) {
    mode.c_lflag &= ~static_cast<tcflag_t>(ISIG);    // Ctrl+C, Ctrl+\ and Ctrl+Z are keys
    mode.c_iflag &= ~static_cast<tcflag_t>(BRKINT);  // a break is no SIGINT either
  }
  mode.c_lflag &= ~static_cast<tcflag_t>(IEXTEN);  // Ctrl+V and Ctrl+O are keys
  mode.c_iflag &= ~static_cast<tcflag_t>(IXON);    // and Ctrl+S and Ctrl+Q, which freeze no output
  mode.c_iflag &= ~static_cast<tcflag_t>(ISTRIP);  // 8-bit bytes whole, for UTF-8
  mode.c_iflag &= ~static_cast<tcflag_t>(IGNCR);   // Enter is not dropped
  mode.c_iflag &= ~static_cast<tcflag_t>(INLCR);   // a line feed stays one byte
  mode.c_iflag &= ~static_cast<tcflag_t>(PARMRK);  // 0xFF is not doubled
  mode.c_iflag &= ~static_cast<tcflag_t>(INPCK);   // no byte dropped for its parity
  mode.c_cc[VMIN] = 1;                             // a read waits for one byte
  mode.c_cc[VTIME] = 0;                            // with no timer
  return mode;
}

// async-signal-safe: called from set_run_mode(), restore_found_mode() and the run.
bool in_foreground() {
  return ::tcgetpgrp(g_tty) == ::getpgrp();
}

// Sets the run's mode, quiet or wait, if the run's group has the terminal; true when the
// terminal is then in it. A mode the terminal has that is not the run's own (the first time, or
// one a shell set while the run was stopped) is the one to give back later.
// async-signal-safe: called from the SIGTSTP and SIGCONT handlers, and from the run with all
// signals blocked, so that no handler sees what it shares half changed.
bool set_run_mode() {
  // Zeroed first: a C library may fill only the part the system has (musl leaves the rest of
  // c_cc as it was), and same_mode() compares the whole of it.
  termios now = {};
  if (!in_foreground() || ::tcgetattr(g_tty, &now) != 0) return false;
  const bool ours = g_mode_is_ours && same_mode(now, g_set_mode);
  if (ours && g_set_waiting == g_waiting) return true;
  if (!ours) g_mode_found = now;
  const termios mode = run_mode_of(g_mode_found, g_waiting != 0);
  const bool set = ::tcsetattr(g_tty, TCSANOW, &mode) == 0;
  g_set_waiting = g_waiting;
  // Whatever the terminal took of the mode, even after a failure, is the run's to give back.
  termios after = {};
  g_mode_is_ours = ::tcgetattr(g_tty, &after) == 0 && !same_mode(after, g_mode_found);
  g_set_mode = after;
  return set;
}

// Gives back the mode the run found, if the run's group has the terminal and the terminal is
// still in the run's mode: a mode someone else set meanwhile is theirs.
// async-signal-safe: called from the ending and SIGTSTP handlers, and from the run with all
// signals blocked.
void restore_found_mode() {
  if (!g_mode_is_ours) return;
  g_mode_is_ours = 0;
  termios now = {};
  if (in_foreground() && ::tcgetattr(g_tty, &now) == 0 && same_mode(now, g_set_mode)) {
    ::tcsetattr(g_tty, TCSANOW, &g_mode_found);
  }
}

void install_handler(int signal_number, void (*handler)(int));

// The handlers: plain functions with C linkage, seen by nothing outside this file.
extern "C" {

// Gives the found mode back, then lets the signal do what it would have done.
// async-signal-safe: a handler, run with all other signals blocked.
static void restore_and_end(int signal_number) {
  restore_found_mode();
  (void)::signal(signal_number, SIG_DFL);
  (void)::raise(signal_number);  // delivered as soon as this handler returns
}

// Gives the found mode back before stopping, as SIGTSTP would stop the run. While stopped, the
// run takes the signals it takes outside its mode changes, so that one that ends it is not held
// back. A burst of SIGTSTP stops it once: those that came while this handler ran are dropped
// with the change to SIG_IGN, the rest join the one raised while all are still blocked, and
// SIGCONT drops whatever comes while the run is stopped.
// async-signal-safe: a handler, run with all other signals blocked.
static void restore_and_stop(int) {
  if (g_stops_dropped) return;  // nothing to do, as the stop would do nothing
  const int saved_errno = errno;
  restore_found_mode();
  (void)::signal(SIGTSTP, SIG_IGN);
  (void)::signal(SIGTSTP, SIG_DFL);
  (void)::raise(SIGTSTP);
  ::sigprocmask(SIG_SETMASK, &g_run_mask, nullptr);  // the run stops here
  block_all_signals();
  install_handler(SIGTSTP, restore_and_stop);
  // Once continued, the SIGCONT handler has set the run's mode again; this sets it where the
  // system dropped the stop all the same, as it does for any orphaned process group.
  set_run_mode();
  errno = saved_errno;
}

// After any stop (SIGTSTP, SIGSTOP, SIGTTIN), the run may be in the foreground again.
// async-signal-safe: a handler, run with all other signals blocked.
static void set_mode_after_continue(int) {
  const int saved_errno = errno;
  set_run_mode();
  errno = saved_errno;
}

}  // extern "C"

// Installs the handler, keeping the action it replaces for later; a signal that was ignored
// when the run started stays ignored.
// async-signal-safe: called from the SIGTSTP handler, and from the run with all signals
// blocked.
void install_handler(int signal_number, void (*handler)(int)) {
  if (signal_number <= 0 || signal_number >= kSignalSlots) return;
  struct sigaction& previous = g_previous_action[signal_number];
  g_action_saved[signal_number] = ::sigaction(signal_number, nullptr, &previous) == 0;
  if (!g_action_saved[signal_number] || previous.sa_handler == SIG_IGN) return;
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);  // no handler interrupts another, and SIGTTOU holds up none
  ::sigaction(signal_number, &action, nullptr);
}

template <typename Each>
void for_each_ending_signal(Each each) {
  for (const int s : kEndingSignals) each(s);
#ifdef SIGRTMIN
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) each(s);
#endif
}

void install_handlers() {
  for_each_ending_signal([](int s) { install_handler(s, restore_and_end); });
  install_handler(SIGTSTP, restore_and_stop);
  install_handler(SIGCONT, set_mode_after_continue);
}

void remove_handlers() {
  const auto put_back = [](int s) {
    if (s > 0 && s < kSignalSlots && g_action_saved[s])
      ::sigaction(s, &g_previous_action[s], nullptr);
  };
  for_each_ending_signal(put_back);
  put_back(SIGTSTP);
  put_back(SIGCONT);
}

// How many bytes the terminal holds for reading; 0 when it cannot tell.
std::size_t bytes_queued(int tty) {
  int queued = 0;
  if (::ioctl(tty, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

// Whether another byte comes within the time given: one deadline on the monotonic clock,
// however many signals interrupt the wait. select(), unlike poll(), is known to work on the
// terminals of every system we build for.
bool more_bytes_coming(int tty, std::chrono::milliseconds timeout) {
  if (tty >= FD_SETSIZE) return false;
  constexpr long kNanosecondsPerSecond = 1'000'000'000;
  timespec deadline = {};
  if (::clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return false;
  deadline.tv_sec += static_cast<time_t>(timeout.count() / 1000);
  deadline.tv_nsec += static_cast<long>(timeout.count() % 1000) * 1'000'000L;
  if (deadline.tv_nsec >= kNanosecondsPerSecond) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= kNanosecondsPerSecond;
  }
  for (;;) {
    timespec now = {};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    long long left_us = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1'000'000 +
                        (deadline.tv_nsec - now.tv_nsec) / 1000;
    if (left_us < 0) left_us = 0;
    timeval timeout = {static_cast<time_t>(left_us / 1'000'000),
                       static_cast<suseconds_t>(left_us % 1'000'000)};
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(tty, &ready);
    const int n = ::select(tty + 1, &ready, nullptr, nullptr, &timeout);
    if (n < 0 && errno == EINTR && left_us > 0) continue;
    return n > 0;
  }
}

// How long the reader waits for a next byte, as the bytes so far ask; 0 for not at all.
std::chrono::milliseconds wait_time(Wait wait) {
  switch (wait) {
    case Wait::kKeyBytes:
      return kKeyBytesTimeout;
    case Wait::kPastePart:
      return kPastePartTimeout;
    case Wait::kNone:
      break;
  }
  return std::chrono::milliseconds{0};
}

// Reads one key, skipping the reports that are no key, and takes no byte after it: bytes are
// read one at a time (inside a paste, as many as cannot pass its end marker), and what was
// queued when the wait began, or how much of the key's write is still queued, tells where it
// may end.
void read_one_key(int tty) {
  std::size_t typed_ahead = bytes_queued(tty);
  std::size_t same_write = 0;  // bytes queued that came in one write with the last byte read
  KeyBytes key;
  for (;;) {
    if (!key.empty()) {
      bool belongs = false;
      if (typed_ahead > 0) {
        belongs = key.next_byte_belongs(Arrival::kTypedAhead, 0);
      } else if (same_write > 0) {
        belongs = key.next_byte_belongs(Arrival::kSameWrite, same_write);
      } else if (const auto wait = wait_time(key.wait_for_next_byte());
                 wait.count() > 0 && more_bytes_coming(tty, wait)) {
        belongs = key.next_byte_belongs(Arrival::kLater, 0);
      }
      if (!belongs) {
        if (key.ends_wait()) return;
        key.clear();  // a report: the wait goes on
      }
    }
    unsigned char bytes[kPasteEndLength];
    const std::size_t room = key.bytes_safe_to_read();
    const ssize_t got = ::read(tty, bytes, room < sizeof bytes ? room : sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // hang-up, a read error or a read refused in the background
    const auto count = static_cast<std::size_t>(got);
    if (typed_ahead >= count) {
      typed_ahead -= count;
    } else if (typed_ahead == 0 && same_write >= count) {
      same_write -= count;
    } else {  // the first bytes of a write of the terminal: the rest of it is already here
      typed_ahead = 0;
      same_write = bytes_queued(tty);
    }
    for (std::size_t i = 0; i < count; ++i) key.add(bytes[i]);
  }
}

// Opens the terminal, installs the handlers and sets the quiet mode; false when there is no
// terminal whose mode can be read. Does nothing once the terminal is held.
bool hold_console() {
  if (g_tty >= 0) return true;
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return false;  // no controlling terminal
  termios mode;
  if (::tcgetattr(tty, &mode) != 0) {
    ::close(tty);
    return false;
  }
  // The handlers and the first change of mode together: no signal sees one without the other.
  block_all_signals(&g_run_mask);
  g_tty = tty;
  g_mode_is_ours = 0;
  g_waiting = 0;
  g_stops_dropped = ::getpgrp() == ::getsid(0) ? 1 : 0;
  install_handlers();
  set_run_mode();  // in the background, left to the SIGCONT handler once in the foreground
  ::sigprocmask(SIG_SETMASK, &g_run_mask, nullptr);
  return true;
}

void release_console() {
  if (g_tty < 0) return;
  block_all_signals();
  restore_found_mode();
  remove_handlers();
  ::sigprocmask(SIG_SETMASK, &g_run_mask, nullptr);
  ::close(g_tty);
  g_tty = -1;
}

}  // namespace

QuietConsole::QuietConsole() {
  hold_console();
}

QuietConsole::~QuietConsole() {
  release_console();
}

void wait_for_key() {
  if (!hold_console()) return;
  block_all_signals();
  g_waiting = 1;
  // In the background the first read stops the run until the foreground is its own.
  const bool waiting = !in_foreground() || set_run_mode();
  ::sigprocmask(SIG_SETMASK, &g_run_mask, nullptr);

  if (waiting) read_one_key(g_tty);

  release_console();
}

}  // namespace contatore
