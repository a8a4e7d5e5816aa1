// The pause at the controlling terminal, /dev/tty, whatever standard input is.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "key_pause.hpp"

namespace contatore {

namespace {

// The bytes of one key arrive together; a byte that has not come within this time belongs to
// the next key, which tells Escape alone from the start of an escape sequence.
constexpr int kKeyBytesTimeoutMs = 100;

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// What the signal handlers need; set before they are installed.
int g_tty = -1;
termios g_saved;
termios g_wait_mode;

struct sigaction g_previous_ending[std::size(kEndingSignals)];
struct sigaction g_previous_stop;

void install(int signal_number, void (*handler)(int), struct sigaction* previous);

// Restores the terminal, then lets the signal do what it would have done.
extern "C" void restore_and_end(int signal_number) {
  ::tcsetattr(g_tty, TCSANOW, &g_saved);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);  // delivered as soon as this handler returns
}

// Restores the terminal before stopping; sets the wait mode again once continued.
extern "C" void restore_and_stop(int) {
  const int saved_errno = errno;
  ::tcsetattr(g_tty, TCSANOW, &g_saved);
  ::signal(SIGTSTP, SIG_DFL);
  ::raise(SIGTSTP);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigaddset(&stop, SIGTTOU);
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // the process stops here
  install(SIGTSTP, restore_and_stop, nullptr);
  // If continued in the background, SIGTTOU (unblocked above) stops it again until it is back in
  // the foreground, where the wait mode belongs.
  ::tcsetattr(g_tty, TCSANOW, &g_wait_mode);
  errno = saved_errno;
}

// A signal that was ignored when the program started stays ignored.
void install(int signal_number, void (*handler)(int), struct sigaction* previous) {
  struct sigaction old = {};
  if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
    if (previous != nullptr) *previous = old;
    return;
  }
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  // No handler interrupts another, and a restore is never held up by SIGTTOU.
  sigemptyset(&action.sa_mask);
  for (const int s : kEndingSignals) sigaddset(&action.sa_mask, s);
  sigaddset(&action.sa_mask, SIGTSTP);
  sigaddset(&action.sa_mask, SIGTTOU);
  ::sigaction(signal_number, &action, previous);
}

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kEndingSignals) sigaddset(&set, s);
  sigaddset(&set, SIGTSTP);
  return set;
}

// Reads one key, byte by byte, so that keys typed after it stay queued.
void read_one_key(int tty) {
  unsigned char key[kMaxKeyBytes];
  std::size_t size = 0;
  for (;;) {
    if (size > 0) {
      pollfd more = {tty, POLLIN, 0};
      const int ready = ::poll(&more, 1, kKeyBytesTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;  // nothing more came with it: the key is whole
    }
    const ssize_t got = ::read(tty, key + size, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // hang-up or a read error ends the wait
    ++size;
    if (key_bytes_complete(key, size)) return;
  }
}

}  // namespace

void wait_for_key() {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return;  // no controlling terminal
  termios saved;
  if (::tcgetattr(tty, &saved) != 0) {
    ::close(tty);
    return;
  }
  termios wait_mode = saved;
  wait_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON);         // each byte at once, no line editing
  wait_mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);  // nothing echoed
  wait_mode.c_lflag &= ~static_cast<tcflag_t>(ISIG);           // Ctrl+C, Ctrl+\ and Ctrl+Z are keys
  wait_mode.c_lflag &= ~static_cast<tcflag_t>(IEXTEN);         // so are Ctrl+V and Ctrl+O
  wait_mode.c_iflag &= ~static_cast<tcflag_t>(IXON);           // and Ctrl+S and Ctrl+Q
  wait_mode.c_iflag &= ~static_cast<tcflag_t>(BRKINT);         // a break is no SIGINT either
  wait_mode.c_iflag &= ~static_cast<tcflag_t>(ISTRIP);         // 8-bit bytes whole, for UTF-8
  wait_mode.c_cc[VMIN] = 1;                                    // a read waits for one byte
  wait_mode.c_cc[VTIME] = 0;                                   // with no timer

  // The handlers and the mode change together: no signal can see one without the other.
  const sigset_t handled = handled_signals();
  sigset_t previous_mask;
  ::sigprocmask(SIG_BLOCK, &handled, &previous_mask);
  g_tty = tty;
  g_saved = saved;
  g_wait_mode = wait_mode;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    install(kEndingSignals[i], restore_and_end, &g_previous_ending[i]);
  }
  install(SIGTSTP, restore_and_stop, &g_previous_stop);
  // TCSANOW keeps what was typed before the pause: such a key ends it at once.
  const bool waiting = ::tcsetattr(tty, TCSANOW, &wait_mode) == 0;
  ::sigprocmask(SIG_SETMASK, &previous_mask, nullptr);

  if (waiting) read_one_key(tty);

  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  if (waiting) ::tcsetattr(tty, TCSANOW, &saved);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    ::sigaction(kEndingSignals[i], &g_previous_ending[i], nullptr);
  }
  ::sigaction(SIGTSTP, &g_previous_stop, nullptr);
  ::sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
  ::close(tty);
}

}  // namespace contatore
