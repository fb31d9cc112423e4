// SPDX-License-Identifier: MIT
#include "loop/key_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/handles.h"

namespace tarnwick {
namespace {

// Tests how the key of an encrypted loop device is obtained: from a descriptor, from a prompt on
// the terminal or on standard error, or from a key generator program run as a child. Most tests
// prepare a status with typed_status, let read_loop_key fill it and compare the whole key field,
// not just the bytes in use. Prompt tests fork a child whose exit code names the check that
// failed. Where the generator's end may terminate the process, the test runs as a gtest death test
// in a process of its own.
struct SplitCase {
  std::string keygen;
  std::size_t max_words;
  std::vector<std::string> words;
};

class SplitKeygenArgs : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitKeygenArgs, WordsInOrder) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(split_keygen_args(c.keygen, ';', c.max_words), c.words);
}

// Empty words vanish wherever they stand, so separators alone give no words. The limit drops the
// surplus: "a;b;c;d" with 2 keeps "a" and "b". Blanks don't separate, so "gen -x" stays one word.
INSTANTIATE_TEST_SUITE_P(
    Values, SplitKeygenArgs,
    testing::Values(SplitCase{"/sbin/genkey;-x;-y", 62, {"/sbin/genkey", "-x", "-y"}},
                    SplitCase{";;/bin/gen;;-a;", 62, {"/bin/gen", "-a"}},
                    SplitCase{";;;", 62, {}}, SplitCase{"", 62, {}},
                    SplitCase{"a;b;c;d", 2, {"a", "b"}}, SplitCase{"a;b", 0, {}},
                    SplitCase{"gen -x", 62, {"gen -x"}}));

// The key starts out as 0xaa bytes, so a test can tell a field that was cleared from one that was
// never touched.
LoopStatus64 typed_status(std::uint32_t type, std::uint32_t key_size) {
  LoopStatus64 status;
  std::memset(&status, 0, sizeof status);
  status.lo_encrypt_type = type;
  status.lo_encrypt_key_size = key_size;
  std::memset(status.lo_encrypt_key, 0xaa, sizeof status.lo_encrypt_key);
  return status;
}

// The read end of a pipe that already holds `data` and is closed for writing.
UniqueFd pipe_with(const std::string& data) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  // Nobody reads yet, so the data must fit into the pipe's buffer or this write would block; the
  // tests pass 40 bytes at most.
  EXPECT_EQ(write(ends[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(ends[1]);
  return UniqueFd(ends[0]);
}

// How read_loop_key ended.
LoopResult::Kind read_key(LoopStatus64& status, int pass_fd) {
  return read_loop_key(status, pass_fd).kind;
}

constexpr LoopResult::Kind KEY_READ = LoopResult::Kind::done;

// Takes the field at its full 32 bytes instead of stopping at the first NUL, so the padding after
// a short key is compared as well.
std::string key_bytes(const LoopStatus64& status) {
  return std::string(reinterpret_cast<const char*>(status.lo_encrypt_key), sizeof status.lo_encrypt_key);
}

// Type 0 means no encryption: the given size of 5 is reset to 0 and the key is cleared.
TEST(ReadLoopKey, NoEncryptionReadsNothing) {
  UniqueFd fd = pipe_with("unused");
  LoopStatus64 status = typed_status(0, 5);
  ASSERT_EQ(read_key(status, fd.get()), KEY_READ);
  EXPECT_EQ(status.lo_encrypt_key_size, 0u);
  EXPECT_EQ(key_bytes(status), std::string(32, '\0'));
  char byte;
  EXPECT_EQ(read(fd.get(), &byte, 1), 1);  // the descriptor was not touched
}

TEST(ReadLoopKey, DescriptorBytesAreTheKeyNewlineIncluded) {
  UniqueFd fd = pipe_with("secret\n");
  LoopStatus64 status = typed_status(18, 16);
  ASSERT_EQ(read_key(status, fd.get()), KEY_READ);
  // The 7 bytes read are followed by 25 zeros to fill the field. The key size stays at the
  // requested 16 and is not lowered to the number of bytes read.
  EXPECT_EQ(key_bytes(status), std::string("secret\n") + std::string(25, '\0'));
  EXPECT_EQ(status.lo_encrypt_key_size, 16u);
}

TEST(ReadLoopKey, DescriptorReadStopsAt32Bytes) {
  std::string data(40, 'k');
  UniqueFd fd = pipe_with(data);
  LoopStatus64 status = typed_status(18, 32);
  ASSERT_EQ(read_key(status, fd.get()), KEY_READ);
  EXPECT_EQ(key_bytes(status), std::string(32, 'k'));
  char rest[16];
  // 40 - 32 = 8 bytes must still be in the pipe, which shows that the reader asked for no more
  // than the field holds.
  EXPECT_EQ(read(fd.get(), rest, sizeof rest), 8);
}

TEST(ReadLoopKey, UnreadableDescriptorFailsWithClearedKey) {
  LoopStatus64 status = typed_status(18, 32);
  // Opening and closing a file yields a number that was valid a moment ago and now names no open
  // descriptor, so read fails with EBADF.
  int closed_fd = open("/dev/null", O_RDONLY);
  close(closed_fd);
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_key(status, closed_fd), LoopResult::Kind::failed);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("read: Bad file descriptor\n"), std::string::npos);
  EXPECT_NE(printed.find("Error reading encryption key, exiting\n"), std::string::npos);
  EXPECT_EQ(key_bytes(status), std::string(32, '\0'));
}

TEST(ReadLoopKey, SigchldMaskIsRestored) {
  UniqueFd fd = pipe_with("k");
  LoopStatus64 status = typed_status(18, 16);
  ASSERT_EQ(read_key(status, fd.get()), KEY_READ);
  sigset_t now;
  // With no set given, sigprocmask changes nothing and just reports the current mask.
  sigprocmask(SIG_BLOCK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGCHLD), 0);
}

// Runs `body` in a child whose controlling terminal is a fresh
// pseudo-terminal, types `typed` once "Password: " shows, and returns what
// the terminal showed; the child's wait status goes to `status`. The child
// is given 10 seconds at most.
template <typename Body>
std::string on_terminal(const std::string& typed, Body body, int& status) {
  // O_NOCTTY keeps the test process from taking this terminal as its own; it is meant for the
  // child.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  // ptsname returns a static buffer, so the name is copied before the fork.
  std::string slave_name = ptsname(master);
  pid_t child = fork();
  if (child == 0) {
    alarm(10);
    // A process can take a controlling terminal only as the leader of a session without one, so
    // this must come before TIOCSCTTY.
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);
    // 100 lies apart from the small codes the bodies return, so a failed terminal setup isn't
    // mistaken for a failed check.
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(100);
    // _exit ends the child without running the exit handlers and buffer flushes it inherited from
    // the test program.
    _exit(body());
  }
  // The answer must follow the prompt: the prompt flushes what was typed
  // before it.
  std::string shown;
  char buffer[512];
  bool typed_in = false;
  // 100 polls of 100 ms each bound the wait for the prompt to about 10 seconds, in step with the
  // child's alarm.
  for (int waited = 0; waited < 100 && !typed_in; ++waited) {
    pollfd ready = {master, POLLIN, 0};
    if (poll(&ready, 1, 100) > 0) {
      ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) break;
      shown.append(buffer, static_cast<std::size_t>(got));
    }
    if (shown.find("Password: ") != std::string::npos) {
      // Echo is switched off just before the prompt is written.
      EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
      typed_in = true;
    }
  }
  EXPECT_EQ(waitpid(child, &status, 0), child);
  int flags = fcntl(master, F_GETFL);
  // The rest of the output is read without blocking, so the loop below ends once nothing is left,
  // even if some process still holds the terminal open.
  fcntl(master, F_SETFL, flags | O_NONBLOCK);
  ssize_t got;
  while ((got = read(master, buffer, sizeof buffer)) > 0) shown.append(buffer, static_cast<std::size_t>(got));
  close(master);
  return shown;
}

// For type 1 the descriptor is ignored and the passphrase is asked for. Of the 40 characters
// typed, 31 are kept, the last byte stays zero, and the key size is set to 31.
TEST(ReadLoopKey, XorPromptsEvenWithADescriptorAndKeeps31Bytes) {
  std::string passphrase(40, 'p');
  int status = 0;
  std::string shown = on_terminal(passphrase + "\n", [&] {
    UniqueFd fd = pipe_with("from the descriptor");
    LoopStatus64 key = typed_status(1, 0);
    if (read_key(key, fd.get()) != KEY_READ) return 1;
    if (key.lo_encrypt_key_size != 31) return 2;
    if (key_bytes(key) != std::string(31, 'p') + std::string(1, '\0')) return 3;
    char byte;
    if (read(fd.get(), &byte, 1) != 1) return 4;  // the descriptor was left alone
    return 0;
  }, status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Searching for the first 8 characters is enough to show an echo, even one cut short.
  EXPECT_EQ(shown.find(passphrase.substr(0, 8)), std::string::npos);
  EXPECT_NE(shown.find("Password: "), std::string::npos);
}

TEST(ReadLoopKey, CryptoApiWithoutDescriptorPromptsAndKeepsTheKeySize) {
  int status = 0;
  std::string shown = on_terminal("hunter2\n", [&] {
    LoopStatus64 key = typed_status(18, 32);
    if (read_key(key, -1) != KEY_READ) return 1;
    // The size stays at the 32 asked for although "hunter2" has 7 characters; for type 1 it is set
    // from the passphrase instead.
    if (key.lo_encrypt_key_size != 32) return 2;
    if (key_bytes(key) != std::string("hunter2") + std::string(25, '\0')) return 3;
    return 0;
  }, status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(shown.find("hunter2"), std::string::npos);
}

TEST(ReadLoopKey, WithoutATerminalPromptsOnStandardErrorAndReadsOneLine) {
  // The pipe is filled before the fork, so the child finds its whole answer waiting on standard
  // input.
  UniqueFd answer = pipe_with("abc\nrest");
  int prompt_ends[2];
  ASSERT_EQ(pipe(prompt_ends), 0);
  pid_t child = fork();
  if (child == 0) {
    setsid();  // no controlling terminal
    dup2(answer.get(), STDIN_FILENO);
    dup2(prompt_ends[1], STDERR_FILENO);
    LoopStatus64 key = typed_status(18, 16);
    if (read_key(key, -1) != KEY_READ) _exit(1);
    if (key_bytes(key) != std::string("abc") + std::string(29, '\0')) _exit(2);
    char rest[8];
    // The four bytes of "rest" must still be there, so the reader may not fetch ahead into a
    // buffer of its own.
    if (read(STDIN_FILENO, rest, sizeof rest) != 4) _exit(3);  // only the line was taken
    _exit(0);
  }
  close(prompt_ends[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  char shown[64] = {};
  // The prompt is exactly 10 bytes. Reading at most 63 into the zeroed array keeps it terminated
  // for the string comparison.
  EXPECT_EQ(read(prompt_ends[0], shown, sizeof shown - 1), 10);
  EXPECT_STREQ(shown, "Password: ");
  close(prompt_ends[0]);
}

// Everything the generator prints, up to end of file.
std::string drain(int fd) {
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

TEST(KeyGenerator, RunsTheWordsThenTheExtraArguments) {
  // For sh -c, the first word after the script becomes $0 and the rest "$@". So
  // "gen|/tmp/img|aes-128|" shows that the extra arguments follow the generator's own words, in
  // order.
  UniqueFd out(start_key_generator("/bin/sh;-c;printf '%s|' \"$0\" \"$@\";gen", {"/tmp/img", "aes-128"}));
  EXPECT_EQ(drain(out.get()), "gen|/tmp/img|aes-128|");
  // Called directly here instead of at process exit; afterwards the generator must count as
  // collected.
  keygen_wait_at_exit();
  EXPECT_FALSE(key_generator_running());
}

TEST(KeyGenerator, OutputIsReadAsTheKeyAndTheGeneratorCollected) {
  UniqueFd out(start_key_generator("/bin/echo;-n;0123456789", {}));
  LoopStatus64 status = typed_status(18, 16);
  ASSERT_EQ(read_key(status, out.get()), KEY_READ);
  EXPECT_EQ(key_bytes(status), std::string("0123456789") + std::string(22, '\0'));
  // Reading the key includes waiting for the generator, so no extra call is needed before this
  // check.
  EXPECT_FALSE(key_generator_running());
}

TEST(KeyGenerator, FailingGeneratorsStatusComesBackBeforeTheKeyIsUsed) {
  // The generator delivers a key and then fails. Its status 3 must win over the bytes already
  // received: the result ends the program and the key is wiped.
  UniqueFd out(start_key_generator("/bin/sh;-c;printf key && exit 3", {}));
  LoopStatus64 status = typed_status(18, 16);
  LoopResult result = read_loop_key(status, out.get());
  EXPECT_EQ(result.kind, LoopResult::Kind::end_program);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(key_bytes(status), std::string(32, '\0'));
  EXPECT_FALSE(key_generator_running());
}

// Separators alone leave no program to run, even though an extra argument is given. The status
// comes back through read_loop_key, which the child process then exits with.
TEST(KeyGeneratorDeath, SeparatorsOnlyIsAnInvalidProgram) {
  EXPECT_EXIT(
      {
        int fd = start_key_generator(";;;", {"/tmp/img"});
        LoopStatus64 status = typed_status(18, 16);
        std::_Exit(read_loop_key(status, fd).status);
      },
      testing::ExitedWithCode(1), "Invalid keygen program, exiting\n");
}

// The failure to run shows up in the generator's process, so the caller learns of it as status 1
// when it reads the key.
TEST(KeyGeneratorDeath, ProgramThatCannotRunEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        int fd = start_key_generator("/nonexistent/genkey", {});
        LoopStatus64 status = typed_status(18, 16);
        std::_Exit(read_loop_key(status, fd).status);
      },
      testing::ExitedWithCode(1), "/nonexistent/genkey: No such file or directory");
}

// The key is never read here, so status 5 can only come from the SIGCHLD handler. pause returns
// after a handled signal, hence the loop; reaching its end would exit with 0 and fail the test.
TEST(KeyGeneratorDeath, HandlerEndsTheProcessWhenTheGeneratorFailsLater) {
  EXPECT_EXIT(
      {
        start_key_generator("/bin/sh;-c;exit 5", {});
        for (int i = 0; i < 100; ++i) pause();
        std::_Exit(0);
      },
      testing::ExitedWithCode(5), "");
}

// A generator killed by a signal has no exit status to pass on, so the key it printed is used. 7
// stands for a key read and a generator collected, 8 for anything else.
TEST(KeyGeneratorDeath, GeneratorKilledBySignalDoesNotEndTheProcess) {
  EXPECT_EXIT(
      {
        int fd = start_key_generator("/bin/sh;-c;printf key && kill -9 $$", {});
        LoopStatus64 status = typed_status(18, 16);
        LoopResult::Kind result = read_key(status, fd);
        std::_Exit(result == KEY_READ && !key_generator_running() ? 7 : 8);
      },
      testing::ExitedWithCode(7), "");
}

// Uses std::exit, as _Exit would skip the exit handlers and with them the wait. The generator
// creates the mark after 0.3 seconds, and the process must still end with its own status 6.
TEST(KeyGeneratorDeath, ExitWaitsForTheGenerator) {
  char pattern[] = "/tmp/keygen_wait_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string mark = std::string(pattern) + "/done";
  EXPECT_EXIT(
      {
        start_key_generator("/bin/sh;-c;sleep 0.3 && : > " + mark, {});
        std::exit(6);
      },
      testing::ExitedWithCode(6), "");
  // The process could only finish exiting once the generator had ended.
  EXPECT_EQ(access(mark.c_str(), F_OK), 0);
  // rmdir removes only an empty directory, so the mark has to go first.
  unlink(mark.c_str());
  rmdir(pattern);
}

}  // namespace
}  // namespace tarnwick
