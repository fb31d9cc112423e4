// SPDX-License-Identifier: MIT
#include "nfs/host_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/messages.h"
#include "support/text.h"

namespace tarnwick {

namespace {

// Splits host:dir text, turns host names into IPv4 addresses and adds the server's address to the
// mount options. local_client_address puts this machine's own name through the same
// resolve_host_address that serves other hosts, then formats the result with dotted_address, which
// record_server_address uses as well. Failures are printed to stderr where they are found, so a
// failed lookup is just passed on without a second message. The limit here bounds the option text
// that record_server_address builds.
inline constexpr std::size_t OPTIONS_LIMIT = 1024;

bool holds_address_item(std::string_view options) {
  bool found = false;
  for_each_item(options, ',', [&](std::string_view item) { found |= starts_with(item, "addr="); });
  return found;
}

}  // namespace

NfsResult split_host_dir(std::string_view text, std::string& host, std::string& dir) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    std::fputs(_("mount: directory to mount not in host:dir format\n"), stderr);
    return NfsResult::failed();
  }
  std::string_view host_part = text.substr(0, colon);
  // With "a,b:/x:y" dir becomes "/x:y" and host becomes "a". Without a colon neither output is
  // touched.
  dir.assign(text.substr(colon + 1));
  std::size_t comma = host_part.find(',');
  if (comma != std::string_view::npos) {
    host_part = host_part.substr(0, comma);
    std::fputs(_("mount: warning: multiple hostnames not supported\n"), stderr);
  }
  host.assign(host_part);
  return NfsResult::done();
}

NfsResult resolve_host_address(const std::string& name, sockaddr_in& address,
                         const char* bad_length_message) {
  address.sin_family = AF_INET;
  if (inet_aton(name.c_str(), &address.sin_addr) != 0) return NfsResult::done();
  const hostent* entry = gethostbyname(name.c_str());
  if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
    std::fprintf(stderr, _("mount: can't get address for %s\n"), name.c_str());
    return NfsResult::failed();
  }
  std::size_t length = entry->h_length < 0 ? 0 : static_cast<std::size_t>(entry->h_length);
  if (length > sizeof(address.sin_addr)) {
    std::fputs(bad_length_message, stderr);
    length = sizeof(address.sin_addr);
  }
  // The resolver's entry is static storage that a later lookup overwrites, so the bytes are copied
  // out. They are already in network byte order.
  std::memcpy(&address.sin_addr, entry->h_addr_list[0], length);
  return NfsResult::done();
}

NfsResult resolve_host_address(const std::string& name, sockaddr_in& address) {
  return resolve_host_address(name, address, _("mount: got bad hp->h_length\n"));
}

NfsResult local_client_address(char* buffer, std::size_t size) {
  char name[1024];
  if (gethostname(name, sizeof(name)) != 0) {
    std::fputs(_("mount: can't determine client address\n"), stderr);
    return NfsResult::failed();
  }
  // gethostname does not promise a terminator when the name was cut.
  name[sizeof(name) - 1] = '\0';
  sockaddr_in address{};
  if (!resolve_host_address(name, address).ok()) return NfsResult::failed();
  // With size 0 there is no room even for the NUL, and size - 1 below would wrap around.
  if (size == 0) return NfsResult::done();
  std::string text = dotted_address(address);
  std::size_t length = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  return NfsResult::done();
}

std::string dotted_address(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) return "0.0.0.0";
  return text;
}

bool record_server_address(std::optional<std::string>& options, const sockaddr_in& server,
                           bool remount) {
  const std::string old_options = options.value_or("");
  const std::string server_ip = dotted_address(server);
  // The 10 covers "addr=" and the comma (6 characters) with 4 to spare. For an 11-character
  // address, 1002 characters of old options give 1023 and pass, while 1003 are refused. The test
  // precedes the remount check, so it applies to remounts too.
  if (old_options.size() + server_ip.size() + 10 > OPTIONS_LIMIT - 1) {
    std::fputs(_("mount: excessively long option argument\n"), stderr);
    return false;
  }
  if (remount && holds_address_item(old_options)) return true;
  options = concat({old_options, old_options.empty() ? "" : ",", "addr=", server_ip});
  return true;
}

}  // namespace tarnwick
