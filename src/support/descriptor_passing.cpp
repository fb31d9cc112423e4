// SPDX-License-Identifier: MIT
#include "support/descriptor_passing.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tarnwick {

// Carries an int as the message's payload and, beside it, an optional descriptor as SCM_RIGHTS
// control data. Both ends repeat the call when a signal interrupts it, and both count it as whole
// only when the full int went through.
bool send_descriptor(int channel, int code, int fd) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec data{&code, sizeof code};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  ssize_t sent;
  // With MSG_NOSIGNAL a closed peer gives EPIPE here instead of a SIGPIPE, which by default ends
  // the process.
  while ((sent = ::sendmsg(channel, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return sent == static_cast<ssize_t>(sizeof code);
}

PassedDescriptor receive_descriptor(int channel) {
  PassedDescriptor passed;
  int code = EIO;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec data{&code, sizeof code};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  // Close-on-exec is set as the descriptor arrives, leaving no gap in which another thread's fork
  // and exec could inherit it.
  while ((got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  // Every descriptor that came is taken, so that none stays open unseen;
  // only one of the expected shape is kept.
  for (cmsghdr* header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
        header->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
      passed.fd.reset(fd);
    }
  }
  // A peer that closed without sending gives 0 bytes, which becomes EIO like an error or a short
  // message.
  passed.code = got == static_cast<ssize_t>(sizeof code) ? code : EIO;
  return passed;
}

}  // namespace tarnwick
