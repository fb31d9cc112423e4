// SPDX-License-Identifier: MIT
#include "loop/key_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/child_wait.h"
#include "support/handles.h"
#include "support/messages.h"
#include "support/text.h"

namespace tarnwick {

namespace {

// Process ID of the running key generator, -1 when there is none. Written by
// the SIGCHLD handler, hence a signal-safe type.
volatile std::sig_atomic_t keygen_pid = -1;

// An argument vector holds the generator's words, the extra arguments and
// the end marker.
constexpr std::size_t KEYGEN_MAX_ARGS = 64;

// Blocks SIGCHLD for its scope and restores the previous mask on every way
// out.
class SigchldBlock {
 public:
  SigchldBlock() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &previous_);
  }
  SigchldBlock(const SigchldBlock&) = delete;
  SigchldBlock& operator=(const SigchldBlock&) = delete;
  ~SigchldBlock() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  const sigset_t& previous() const { return previous_; }

 private:
  sigset_t previous_;
};

// The exit status that ends the process for a collected generator: its own
// when it exited with a failure, else 0 (success, or ended by a signal).
int generator_verdict(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 0;
}

// Waits for the generator to end and returns its verdict; 0 as well when it
// is not a child of this process (a forked mount-all group). SIGCHLD must be
// blocked by the caller so that the handler does not collect it first.
int collect_key_generator() {
  if (keygen_pid == -1) return 0;
  int wait_status = 0;
  bool waited = wait_for_child(static_cast<pid_t>(keygen_pid), wait_status);
  keygen_pid = -1;
  return waited ? generator_verdict(wait_status) : 0;
}

// Best effort: a prompt nobody sees does not keep the answer from coming.
void show(int fd, std::string_view text) {
  ssize_t written = write(fd, text.data(), text.size());
  (void)written;
}

// The terminal whose echo a prompt has turned off, for the signal handlers
// that give it back. One prompt at a time: the program is single-threaded.
volatile std::sig_atomic_t quiet_terminal = -1;
termios quiet_terminal_saved;

// The signals whose default action ends the process while someone may be
// typing: each would otherwise leave the terminal without echo.
constexpr int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

struct sigaction ending_actions_before[std::size(ENDING_SIGNALS)];

// Puts the terminal back, then lets the signal do what it would have done:
// the handler that was there before is put back and the signal raised
// again (it is delivered once this handler returns).
void restore_terminal_on_signal(int signal_number) {
  int saved_errno = errno;
  if (quiet_terminal >= 0) tcsetattr(quiet_terminal, TCSAFLUSH, &quiet_terminal_saved);
  quiet_terminal = -1;
  for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i)
    if (ENDING_SIGNALS[i] == signal_number) sigaction(signal_number, &ending_actions_before[i], nullptr);
  raise(signal_number);
  errno = saved_errno;
}

// Echo off on `fd` for its lifetime, given back on every way out: the
// scope's end and the ending signals (exits from inside the prompt do not
// happen; the prompt only reads).
class QuietTerminal {
 public:
  explicit QuietTerminal(int fd) {
    termios saved;
    if (tcgetattr(fd, &saved) != 0) return;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet_terminal_saved = saved;
    quiet_terminal = fd;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = restore_terminal_on_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
      sigaction(ENDING_SIGNALS[i], nullptr, &ending_actions_before[i]);
      // An ignored signal stays ignored; it cannot end the prompt.
      if (ending_actions_before[i].sa_handler != SIG_IGN)
        sigaction(ENDING_SIGNALS[i], &action, nullptr);
    }
    // Typed-ahead text is dropped: it was typed before echo went off.
    on_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    fd_ = fd;
  }
  ~QuietTerminal() {
    if (fd_ < 0) return;
    if (quiet_terminal >= 0) tcsetattr(fd_, TCSAFLUSH, &quiet_terminal_saved);
    quiet_terminal = -1;
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i)
      if (ending_actions_before[i].sa_handler != SIG_IGN)
        sigaction(ENDING_SIGNALS[i], &ending_actions_before[i], nullptr);
    explicit_bzero(&quiet_terminal_saved, sizeof quiet_terminal_saved);
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;
  bool on() const { return on_; }

 private:
  int fd_ = -1;
  bool on_ = false;
};

// Reads one answer line from `in` a byte at a time straight into the key
// field (its first 31 bytes), so that no stream buffer or library copy of it
// is left behind. False when nothing could be read.
bool read_answer_into_key(int in, LoopStatus64& status) {
  auto* key = reinterpret_cast<char*>(status.lo_encrypt_key);
  std::size_t kept = 0;
  bool ended = false;  // a NUL ends the passphrase, as it ends a C string
  bool got_any = false;
  bool failed = false;
  for (;;) {
    char byte;
    ssize_t got = read(in, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0 || byte == '\n') break;
    got_any = true;
    if (byte == '\0') ended = true;
    if (!ended && kept + 1 < sizeof status.lo_encrypt_key) key[kept++] = byte;
    explicit_bzero(&byte, sizeof byte);
  }
  return !failed || got_any;
}

// Prompts on the terminal without echo (on standard error and standard
// input when there is no terminal) and reads the answer into the key field.
// Returns false when nothing could be read.
bool prompt_for_key(LoopStatus64& status) {
  UniqueFd terminal(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  int in = terminal ? terminal.get() : STDIN_FILENO;
  int out = terminal ? terminal.get() : STDERR_FILENO;

  bool echo_was_off = false;
  bool answered = false;
  {
    QuietTerminal quiet(in);
    echo_was_off = quiet.on();
    show(out, _("Password: "));
    answered = read_answer_into_key(in, status);
  }
  // The newline typed was not echoed either.
  if (echo_was_off) show(out, "\n");
  return answered;
}

void report_unreadable_key() { std::fputs(_("Error reading encryption key, exiting\n"), stderr); }

}  // namespace

bool key_generator_running() { return keygen_pid != -1; }

bool lock_memory() {
  if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) return true;
  report_system_error("memlock");
  std::fputs(_("Couldn't lock into memory, exiting.\n"), stderr);
  return false;
}

LoopResult read_loop_key(LoopStatus64& status, int pass_fd) {
  explicit_bzero(status.lo_encrypt_key, sizeof status.lo_encrypt_key);
  if (status.lo_encrypt_type == LOOP_CRYPT_NONE) {
    status.lo_encrypt_key_size = 0;
    return LoopResult::done();
  }
  // XOR keys always come from the terminal, never from a descriptor.
  if (status.lo_encrypt_type == LOOP_CRYPT_XOR || pass_fd == -1) {
    if (!prompt_for_key(status)) {
      report_unreadable_key();
      return LoopResult::failed();
    }
    if (status.lo_encrypt_type == LOOP_CRYPT_XOR)
      status.lo_encrypt_key_size = static_cast<std::uint32_t>(
          strnlen(reinterpret_cast<const char*>(status.lo_encrypt_key), sizeof status.lo_encrypt_key));
    return LoopResult::done();
  }

  // A generator that ends while its key is read must not interrupt the read;
  // its end is looked at once the key is in.
  SigchldBlock blocked;
  ssize_t got;
  do {
    got = read(pass_fd, status.lo_encrypt_key, sizeof status.lo_encrypt_key);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    report_system_error("read");
    report_unreadable_key();
    explicit_bzero(status.lo_encrypt_key, sizeof status.lo_encrypt_key);
    return LoopResult::failed();
  }
  // The generator's verdict comes before anything is bound: waiting for it
  // here keeps a failing generator from ending the process half-way through
  // a binding or after a mount it did not vouch for.
  if (int verdict = collect_key_generator(); verdict != 0) {
    explicit_bzero(status.lo_encrypt_key, sizeof status.lo_encrypt_key);
    return LoopResult::end_program(verdict);
  }
  return LoopResult::done();
}

std::vector<std::string> split_keygen_args(const std::string& keygen, char separator,
                                           std::size_t max_words) {
  std::vector<std::string> words;
  for_each_item(keygen, separator, [&](std::string_view word) {
    if (words.size() < max_words) words.emplace_back(word);
  });
  return words;
}

void keygen_child_ended(int) {
  if (keygen_pid == -1) return;
  int saved_errno = errno;
  int wait_status = 0;
  pid_t pid = static_cast<pid_t>(keygen_pid);
  // Only the generator is collected; other children have their own waiters.
  pid_t result = waitpid(pid, &wait_status, WNOHANG);
  if (result == pid) {
    keygen_pid = -1;
    if (int verdict = generator_verdict(wait_status); verdict != 0) _exit(verdict);
  } else if (result < 0 && errno == ECHILD) {
    keygen_pid = -1;
  }
  errno = saved_errno;
}

void keygen_wait_at_exit() {
  // Waiting in waitpid rather than for the notification: signals may be
  // blocked at exit (a fatal error inside the mount's critical section).
  SigchldBlock blocked;
  if (int verdict = collect_key_generator(); verdict != 0) _exit(verdict);
}

int start_key_generator(const std::string& keygen, const std::vector<std::string>& extra_args) {
  int ends[2];
  // Close-on-exec keeps the key pipe out of helper programs run later.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    report_system_error("pipe");
    return -1;
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = keygen_child_ended;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_NOCLDSTOP;
  if (sigaction(SIGCHLD, &action, nullptr) != 0) {
    report_system_error("sigaction");
    close(ends[0]);
    close(ends[1]);
    return -1;
  }

  std::fflush(nullptr);
  // Until keygen_pid holds the child, a quick generator's end would be
  // missed by the handler.
  SigchldBlock blocked;
  pid_t pid = fork();
  if (pid < 0) {
    keygen_pid = -1;
    report_system_error("fork");
    close(ends[0]);
    close(ends[1]);
    return -1;
  }

  if (pid > 0) {
    keygen_pid = pid;
    static bool wait_registered = false;
    if (!wait_registered) wait_registered = std::atexit(keygen_wait_at_exit) == 0;
    close(ends[1]);
    return ends[0];
  }

  // The child: only _exit from here on, so that the parent's exit handlers
  // (the generator wait among them) never run in it.
  sigprocmask(SIG_SETMASK, &blocked.previous(), nullptr);
  std::size_t room = extra_args.size() < KEYGEN_MAX_ARGS ? KEYGEN_MAX_ARGS - extra_args.size() : 0;
  std::vector<std::string> words = split_keygen_args(keygen, ';', room);
  if (words.empty()) {
    std::fputs(_("Invalid keygen program, exiting\n"), stderr);
    _exit(1);
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  for (const std::string& extra : extra_args) argv.push_back(const_cast<char*>(extra.c_str()));
  argv.push_back(nullptr);

  close(ends[0]);
  if (dup2(ends[1], STDOUT_FILENO) < 0) {
    report_system_error("dup2");
    _exit(2);
  }
  close(ends[1]);

  // The generator is the caller's program: it runs with the caller's own
  // identity, and must not be able to take root back.
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (setgid(gid) != 0 || setuid(uid) != 0) {
    report_system_error("setuid");
    _exit(2);
  }
  if (uid != 0 && (setuid(0) == 0 || geteuid() != uid || getegid() != gid)) {
    std::fputs(_("keygen: could not give up root privileges\n"), stderr);
    _exit(2);
  }
  execvp(argv[0], argv.data());
  report_system_error(words[0].c_str());
  _exit(1);
}

}  // namespace tarnwick
