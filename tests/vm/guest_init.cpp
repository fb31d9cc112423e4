// SPDX-License-Identifier: MIT
// The only program of the NFS test guest, run by the kernel as /init from the
// initramfs. It loads the kernel modules the initramfs carries, brings the
// network up, runs the cases of /cases with this project's mount and umount
// (at /bin/mount and /bin/umount) and prints what happened as "@@ " lines on the serial console,
// which the host reads (tests/vm/vm_driver.py). There is no shell and no
// library in the guest: everything here is done with system calls.
//
// /cases holds one step per line, fields separated by tabs, with "\\", "\n"
// and "\t" escaped as in the report:
//   case NAME            starts a case ("@@ case NAME")
//   write PATH TEXT      writes a file (/etc/fstab, /etc/mtab...)
//   mkdir PATH
//   mount ARG...         runs mount; reports its status, stdout and stderr
//   mount-old ARG...     the same with uname(2) telling release 2.6.22
//                        (/bin/syscall_refuser), as on a kernel that reads
//                        only the binary NFS records; reported as "mount"
//   mount-traced ARG...  runs mount with its fsopen and fsconfig calls
//                        written down in their order (/bin/syscall_refuser
//                        --log-fsconfig), reported as "mount" with "calls"
//   unmount ARG...       runs umount; reports as for mount ("@@ unmount")
//   server [KIND]        asks the host to start the NFS server (KIND
//                        "ganesha", the default, or "test": our MOUNT test
//                        server, in place of the one running) and waits
//                        for its "go NAME=VALUE..." line on the console;
//                        later arguments have each "{NAME}" replaced by
//                        VALUE (ports the server chose, for instance)
//   wait PATH SECONDS    waits until PATH is in /proc/mounts and /etc/mtab
//                        (a background mount has then been recorded too)
//   look PATH [FILE]     lists PATH and reads PATH/FILE (with a FILE only),
//                        and reports the lines of /proc/mounts,
//                        /proc/self/mountinfo and /etc/mtab for PATH
//   relay PORT           relays TCP connections to [::1]:PORT on to the
//                        host's 10.0.2.2:PORT ("@@ relay PORT"), so that
//                        the guest's own IPv6 loopback reaches the server
//   umount PATH          detaches the mount on PATH itself (umount2)
//   end                  ends the case ("@@ end NAME")
// When the last case is done every NFS mount is detached and the machine
// powers off; init must never return, or the kernel panics.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/handles.h"

namespace {

using tarnwick::UniqueFd;

// A mount that hangs (a server that stopped answering) must not keep the
// machine up forever; the host has its own, longer, limit on the whole run.
constexpr int MOUNT_STEP_SECONDS = 90;
constexpr int SERVER_WAIT_SECONDS = 60;
// What a look step reads of a file on the export.
constexpr size_t FILE_READ_LIMIT = 4096;

std::string escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
  }
  return out;
}

// One report line on the console. Written with one write(2) so that kernel
// messages printed meanwhile do not land inside it.
void report(const std::string& key, const std::string& value = "") {
  std::string line = "@@ " + key + (value.empty() ? "" : " " + value) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void report_errno(const std::string& what) {
  report("error", escape(what + ": " + std::strerror(errno)));
}

std::optional<std::string> read_file(const std::string& path, size_t limit = 1 << 20) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string data;
  char buffer[4096];
  while (data.size() < limit) {
    ssize_t n = read(fd.get(), buffer, std::min(sizeof buffer, limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

bool write_file(const std::string& path, const std::string& text) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return false;
  return write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void pause_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Background mounts leave orphans, which become ours: collect the dead.
void reap_orphans() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// The NFSv4 preparation resolves this machine's own name to find the client
// address. The guest has no resolver libraries for a static program to load,
// and a host name in dotted form resolves without one.
constexpr char GUEST_ADDRESS[] = "10.0.2.15";

void set_up_file_systems() {
  mkdir("/proc", 0555);
  mkdir("/dev", 0755);
  mkdir("/tmp", 01777);
  if (mount("proc", "/proc", "proc", 0, nullptr) != 0) report_errno("mount /proc");
  if (mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) != 0 && errno != EBUSY)
    report_errno("mount /dev");
}

// The console the kernel gave us may be missing when the initramfs lacked
// /dev/console at unpack time; devtmpfs has it now.
void attach_console() {
  int fd = open("/dev/console", O_RDWR | O_NOCTTY);
  if (fd < 0) return;
  for (int target = 0; target < 3; ++target) dup2(fd, target);
  if (fd > 2) close(fd);
  // The host writes "go" lines to the serial port; no echo of them.
  termios settings{};
  if (tcgetattr(STDIN_FILENO, &settings) == 0) {
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &settings);
  }
}

// /modules/order lists the module files in an order where each comes after
// everything it depends on (the host read that from their .modinfo).
bool load_modules() {
  std::optional<std::string> order = read_file("/modules/order");
  if (!order) {
    report_errno("/modules/order");
    return false;
  }
  bool all = true;
  for (const std::string& name : split(*order, '\n')) {
    if (name.empty()) continue;
    std::string path = "/modules/" + name;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      report_errno(path);
      all = false;
      continue;
    }
    if (syscall(SYS_finit_module, fd.get(), "", 0) != 0 && errno != EEXIST) {
      report_errno("finit_module " + name);
      all = false;
    }
  }
  report("modules", all ? "ok" : "failed");
  return all;
}

bool set_interface(int sock, const char* name, const char* address, const char* mask) {
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (address != nullptr) {
    auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, address, &in->sin_addr);
    if (ioctl(sock, SIOCSIFADDR, &request) != 0) return false;
    in = reinterpret_cast<sockaddr_in*>(&request.ifr_netmask);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, mask, &in->sin_addr);
    if (ioctl(sock, SIOCSIFNETMASK, &request) != 0) return false;
  }
  if (ioctl(sock, SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  return ioctl(sock, SIOCSIFFLAGS, &request) == 0;
}

// The guest's IPv6 address on qemu's user network (ipv6-net fd00:2::/64,
// where the host is fd00:2::2), set at once without duplicate detection.
constexpr char GUEST_ADDRESS6[] = "fd00:2::15";

bool set_interface6(const char* name, const char* address) {
  write_file(std::string("/proc/sys/net/ipv6/conf/") + name + "/accept_dad", "0\n");
  UniqueFd sock(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  struct {
    in6_addr addr;
    uint32_t prefixlen;
    int ifindex;
  } request{};
  if (inet_pton(AF_INET6, address, &request.addr) != 1) return false;
  request.prefixlen = 64;
  request.ifindex = static_cast<int>(if_nametoindex(name));
  return request.ifindex != 0 && ioctl(sock.get(), SIOCSIFADDR, &request) == 0;
}

// qemu's user network: the guest is 10.0.2.15/24 and the host 10.0.2.2, on
// the same subnet, so no route beyond the interface's own is needed.
bool set_up_network() {
  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    report_errno("socket");
    return false;
  }
  if (!set_interface(sock.get(), "lo", nullptr, nullptr)) {
    report_errno("lo");
    return false;
  }
  // The virtio device appears once its driver has probed it; give it a moment.
  for (int i = 0; i < 100; ++i) {
    if (set_interface(sock.get(), "eth0", GUEST_ADDRESS, "255.255.255.0")) {
      if (sethostname(GUEST_ADDRESS, sizeof GUEST_ADDRESS - 1) != 0) report_errno("sethostname");
      if (!set_interface6("eth0", GUEST_ADDRESS6)) report_errno("eth0 IPv6");
      report("network", "ok");
      return true;
    }
    pause_ms(50);
  }
  report_errno("eth0");
  return false;
}

void report_output(const char* key, const std::string& path) {
  report(key, escape(read_file(path).value_or("")));
}

// Runs /bin/<program> with `prefix` and `args`; its report (which shows
// `args` only) goes under `key`.
void run_command(const std::string& key, const std::string& program,
                 const std::vector<std::string>& args, int step,
                 const std::vector<std::string>& prefix = {}) {
  report(key, escape([&] {
           std::string line;
           for (const std::string& arg : args) line += (line.empty() ? "" : " ") + arg;
           return line;
         }()));
  // Output goes to files, not pipes: a background child goes on writing
  // after its parent has ended, and a closed pipe would kill it.
  std::string out = "/tmp/step" + std::to_string(step) + ".out";
  std::string err = "/tmp/step" + std::to_string(step) + ".err";
  pid_t child = fork();
  if (child < 0) {
    report_errno("fork");
    return;
  }
  if (child == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0) _exit(125);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv;
    std::string name = program;
    argv.push_back(name.data());
    std::vector<std::string> copies(prefix);
    copies.insert(copies.end(), args.begin(), args.end());
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    char path_env[] = "PATH=/sbin:/bin";
    char locale_env[] = "LC_ALL=C";
    char* envp[] = {path_env, locale_env, nullptr};
    execve(("/bin/" + program).c_str(), argv.data(), envp);
    _exit(126);
  }
  double deadline = now() + MOUNT_STEP_SECONDS;
  int status = 0;
  while (true) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      report("timeout", std::to_string(MOUNT_STEP_SECONDS));
      break;
    }
    pause_ms(20);
  }
  reap_orphans();
  if (WIFEXITED(status)) {
    report("status", std::to_string(WEXITSTATUS(status)));
  } else {
    report("signal", std::to_string(WTERMSIG(status)));
  }
  report_output("stdout", out);
  report_output("stderr", err);
}

// The lines of a mount table (/proc/mounts, /etc/mtab) whose mount point is
// `path`.
std::string table_lines_for(const std::string& table, const std::string& path) {
  std::string found;
  for (const std::string& line : split(read_file(table).value_or(""), '\n')) {
    std::vector<std::string> fields = split(line, ' ');
    if (fields.size() > 1 && fields[1] == path) found += line + "\n";
  }
  return found;
}

bool is_recorded_mount(const std::string& path) {
  return !table_lines_for("/proc/mounts", path).empty() &&
         !table_lines_for("/etc/mtab", path).empty();
}

// The lines of /proc/self/mountinfo whose mount point (field 5) is `path`.
std::string mountinfo_lines_for(const std::string& path) {
  std::string found;
  for (const std::string& line : split(read_file("/proc/self/mountinfo").value_or(""), '\n')) {
    std::vector<std::string> fields = split(line, ' ');
    if (fields.size() > 4 && fields[4] == path) found += line + "\n";
  }
  return found;
}

void report_tables(const std::string& path) {
  report("proc-mounts", escape(table_lines_for("/proc/mounts", path)));
  report("mountinfo", escape(mountinfo_lines_for(path)));
  report("mtab", escape(table_lines_for("/etc/mtab", path)));
}

void look(const std::string& path, const std::string& file) {
  report("look", escape(path));
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    std::string listing;
    for (const std::string& name : names) listing += name + "\n";
    report("listing", escape(listing));
  } else {
    report_errno("opendir " + path);
  }
  if (std::optional<std::string> text = read_file(path + "/" + file, FILE_READ_LIMIT)) {
    report("file", escape(*text));
  } else {
    report_errno("read " + path + "/" + file);
  }
  report_tables(path);
}

void wait_for_mount(const std::string& path, int seconds) {
  double start = now();
  while (!is_recorded_mount(path)) {
    reap_orphans();
    if (now() - start > seconds) {
      report("wait", "timeout");
      return;
    }
    pause_ms(200);
  }
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f", now() - start);
  report("wait", std::string("mounted ") + elapsed);
}

// Copies between two connected sockets until either side closes.
void shuttle(int a, int b) {
  char buffer[65536];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t done = 0; done < n;) {
        ssize_t written = write(fds[1 - i].fd, buffer + done, static_cast<size_t>(n - done));
        if (written <= 0) return;
        done += written;
      }
    }
  }
}

// The relay of [::1]:port to 10.0.2.2:port, in a child of its own (and one
// per connection); it goes with the machine.
void start_relay(int port) {
  UniqueFd listener(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_port = htons(static_cast<uint16_t>(port));
  local.sin6_addr = in6addr_loopback;
  if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      listen(listener.get(), 16) != 0) {
    report_errno("relay");
    return;
  }
  if (fork() != 0) {
    report("relay", std::to_string(port));
    return;
  }
  for (;;) {
    int client = accept(listener.get(), nullptr, nullptr);
    if (client < 0) continue;
    if (fork() == 0) {
      UniqueFd upstream(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in host{};
      host.sin_family = AF_INET;
      host.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, "10.0.2.2", &host.sin_addr);
      if (upstream && connect(upstream.get(), reinterpret_cast<sockaddr*>(&host), sizeof host) == 0)
        shuttle(client, upstream.get());
      _exit(0);
    }
    close(client);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

// "{NAME}" in case arguments, from the host's "go" line.
std::map<std::string, std::string> host_values;

std::string substitute(std::string text) {
  for (const auto& [name, value] : host_values) {
    std::string mark = "{" + name + "}";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

// Asks the host for the server and waits for its answer on the console.
void wait_for_server(const std::string& kind) {
  tcflush(STDIN_FILENO, TCIFLUSH);
  report("server", kind);
  std::string line;
  double deadline = now() + SERVER_WAIT_SECONDS;
  while (now() < deadline) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, 500) <= 0) continue;
    char c;
    if (read(STDIN_FILENO, &c, 1) != 1) continue;
    if (c == '\n' || c == '\r') {
      std::vector<std::string> words = split(line, ' ');
      if (words[0] == "go") {
        for (size_t i = 1; i < words.size(); ++i) {
          size_t equals = words[i].find('=');
          if (equals != std::string::npos)
            host_values[words[i].substr(0, equals)] = words[i].substr(equals + 1);
        }
        report("server-up", escape(line.size() > 3 ? line.substr(3) : ""));
        return;
      }
      line.clear();
    } else {
      line += c;
    }
  }
  report("server-timeout");
}

void run_cases() {
  std::optional<std::string> cases = read_file("/cases");
  if (!cases) {
    report_errno("/cases");
    return;
  }
  std::string current;
  int step = 0;
  for (const std::string& raw : split(*cases, '\n')) {
    if (raw.empty()) continue;
    std::vector<std::string> fields = split(raw, '\t');
    for (std::string& field : fields) field = substitute(unescape(field));
    const std::string& verb = fields[0];
    if (verb == "case" && fields.size() == 2) {
      current = fields[1];
      report("case", escape(current));
    } else if (verb == "write" && fields.size() == 3) {
      if (!write_file(fields[1], fields[2])) report_errno("write " + fields[1]);
    } else if (verb == "mkdir" && fields.size() == 2) {
      if (mkdir(fields[1].c_str(), 0755) != 0 && errno != EEXIST)
        report_errno("mkdir " + fields[1]);
    } else if (verb == "mount") {
      run_command("mount", "mount", std::vector<std::string>(fields.begin() + 1, fields.end()),
                  ++step);
    } else if (verb == "mount-old") {
      run_command("mount", "syscall_refuser",
                  std::vector<std::string>(fields.begin() + 1, fields.end()), ++step,
                  {"--release", "2.6.22", "--", "/bin/mount"});
    } else if (verb == "mount-traced") {
      std::string calls = "/tmp/step" + std::to_string(step + 1) + ".calls";
      run_command("mount", "syscall_refuser",
                  std::vector<std::string>(fields.begin() + 1, fields.end()), ++step,
                  {"--log-fsconfig", calls, "--", "/bin/mount"});
      report_output("calls", calls);
    } else if (verb == "relay" && fields.size() == 2) {
      start_relay(std::atoi(fields[1].c_str()));
    } else if (verb == "unmount") {
      run_command("unmount", "umount", std::vector<std::string>(fields.begin() + 1, fields.end()),
                  ++step);
    } else if (verb == "server" && fields.size() <= 2) {
      wait_for_server(fields.size() == 2 ? fields[1] : "ganesha");
    } else if (verb == "wait" && fields.size() == 3) {
      wait_for_mount(fields[1], std::atoi(fields[2].c_str()));
    } else if (verb == "look" && fields.size() == 3) {
      look(fields[1], fields[2]);
    } else if (verb == "look" && fields.size() == 2) {
      report("look", escape(fields[1]));
      report_tables(fields[1]);
    } else if (verb == "umount" && fields.size() == 2) {
      if (umount2(fields[1].c_str(), 0) != 0) {
        report_errno("umount " + fields[1]);
      } else {
        report("umount", "ok");
      }
    } else if (verb == "end" && fields.size() == 1) {
      reap_orphans();
      report("end", escape(current));
    } else {
      report("error", escape("bad case line: " + raw));
    }
  }
}

// Every NFS mount still there, last first; detached so that a server gone
// away cannot hold the power-off.
void detach_nfs_mounts() {
  std::vector<std::string> points;
  for (const std::string& line : split(read_file("/proc/mounts").value_or(""), '\n')) {
    std::vector<std::string> fields = split(line, ' ');
    if (fields.size() > 2 && fields[2].rfind("nfs", 0) == 0) points.push_back(fields[1]);
  }
  for (auto it = points.rbegin(); it != points.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
}

}  // namespace

int main() {
  set_up_file_systems();
  attach_console();
  report("boot");
  if (load_modules() && set_up_network()) run_cases();
  detach_nfs_mounts();
  // Background mounts that never finished go with the machine.
  kill(-1, SIGKILL);
  reap_orphans();
  sync();
  report("poweroff");
  reboot(RB_POWER_OFF);
  // reboot only returns on failure; init may not end, so wait for the
  // host's time limit instead of panicking.
  while (true) pause();
}
