// SPDX-License-Identifier: MIT
#include "driver/options.h"

#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <string_view>

#include "support/text.h"

namespace tarnwick {

namespace {

struct OptionKeyword {
  std::string_view keyword;
  bool skip_in_mtab;  // never written back when an option string is rebuilt
  bool invert;        // the keyword clears the mask instead of setting it
  MountFlags mask;
};

// Searched in this order; the rebuilt option string also follows it.
constexpr OptionKeyword option_keywords[] = {
    {"defaults", false, false, 0},
    {"ro", true, false, MS_RDONLY},
    {"rw", true, true, MS_RDONLY},
    {"exec", false, true, MS_NOEXEC},
    {"noexec", false, false, MS_NOEXEC},
    {"suid", false, true, MS_NOSUID},
    {"nosuid", false, false, MS_NOSUID},
    {"dev", false, true, MS_NODEV},
    {"nodev", false, false, MS_NODEV},
    {"sync", false, false, MS_SYNCHRONOUS},
    {"async", false, true, MS_SYNCHRONOUS},
    {"dirsync", false, false, MS_DIRSYNC},
    {"remount", false, false, MS_REMOUNT},
    {"bind", false, false, MS_BIND},
    {"auto", false, true, OPT_NOAUTO},
    {"noauto", false, false, OPT_NOAUTO},
    {"users", false, false, OPT_USERS},
    {"nousers", false, true, OPT_USERS},
    {"user", false, false, OPT_USER},
    {"nouser", false, true, OPT_USER},
    {"owner", false, false, OPT_OWNER},
    {"noowner", false, true, OPT_OWNER},
    {"_netdev", false, false, OPT_NETDEV},
    {"mand", false, false, MS_MANDLOCK},
    {"nomand", false, true, MS_MANDLOCK},
    {"loop", true, false, OPT_LOOP},
    {"atime", false, true, MS_NOATIME},
    {"noatime", false, false, MS_NOATIME},
    {"diratime", false, true, MS_NODIRATIME},
    {"nodiratime", false, false, MS_NODIRATIME},
    {"relatime", false, false, MS_RELATIME},
    {"norelatime", false, true, MS_RELATIME},
    {"strictatime", false, false, MS_STRICTATIME},
    {"nostrictatime", false, true, MS_STRICTATIME},
    {"lazytime", false, false, MS_LAZYTIME},
    {"nolazytime", false, true, MS_LAZYTIME},
    {"iversion", false, false, MS_I_VERSION},
    {"noiversion", false, true, MS_I_VERSION},
    {"nosymfollow", false, false, MS_NOSYMFOLLOW},
    {"symfollow", false, true, MS_NOSYMFOLLOW},
    // Only quiets the kernel's messages about this one mount: nothing the
    // table should remember.
    {"silent", true, false, MS_SILENT},
    {"loud", true, true, MS_SILENT},
};

struct ValueOption {
  std::string_view prefix;
  bool skip_in_mtab;
  std::optional<std::string> ValueOptions::*setting;
};

constexpr ValueOption value_options[] = {
    {"loop=", false, &ValueOptions::loop},
    {"vfs=", true, &ValueOptions::vfs},
    {"offset=", false, &ValueOptions::offset},
    {"encryption=", false, &ValueOptions::encryption},
    {"keygen=", false, &ValueOptions::keygen},
    {"speed=", false, &ValueOptions::speed},
    {"sizelimit=", false, &ValueOptions::sizelimit},
};

// Flags forced by the user-mount keywords: a mount an ordinary user may make
// must not carry set-user-ID programs or device nodes onto the system.
constexpr MountFlags USER_FORCED = MS_NOSUID | MS_NODEV | MS_NOEXEC;
constexpr MountFlags OWNER_FORCED = MS_NOSUID | MS_NODEV;

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// "uid=<name>" / "gid=<name>" with the name replaced by its number when the
// password or group database knows it; any other item comes back unchanged.
std::string with_numeric_id(std::string_view item) {
  if (item.size() >= 4 && (starts_with(item, "uid=") || starts_with(item, "gid="))) {
    if (item.size() > 4 && is_digit(item[4])) return std::string(item);
    std::string name(item.substr(4));
    if (item[0] == 'u') {
      if (const passwd* user = getpwnam(name.c_str()))
        return "uid=" + std::to_string(user->pw_uid);
    } else {
      if (const group* found = getgrnam(name.c_str()))
        return "gid=" + std::to_string(found->gr_gid);
    }
  }
  return std::string(item);
}

// One item that is not a value option: a keyword, a propagation word, an
// fstab-only option, or else extra options text.
void apply_item(std::string_view item, ParsedOptions& parsed, std::string& extra) {
  MountFlags& flags = parsed.flags;
  for (const OptionKeyword& row : option_keywords) {
    if (row.keyword != item) continue;
    if (row.invert) {
      flags &= ~row.mask;
    } else {
      flags |= row.mask;
      if (row.mask == OPT_USER || row.mask == OPT_USERS) flags |= USER_FORCED;
      if (row.mask == OPT_OWNER) flags |= OWNER_FORCED;
    }
    return;
  }
  if (std::optional<PropagationChange> change = propagation_word(item)) {
    parsed.propagation.push_back(*change);
    return;
  }
  if (take_fstab_only_option(item, parsed.fstab_only)) return;
  if (take_tree_attribute_word(item, parsed.tree)) return;
  if (!extra.empty()) extra += ',';
  extra += with_numeric_id(item);
}

// The first `placeholder` in `text` replaced by what `make_replacement()`
// gives, which is asked for only when the placeholder is there (the user
// IDs cost a system call each, paid for every mount-all entry otherwise).
template <typename MakeReplacement>
void replace_first(std::string& text, std::string_view placeholder,
                   MakeReplacement make_replacement) {
  std::size_t at = text.find(placeholder);
  if (at == std::string::npos) return;
  std::string replacement = make_replacement();
  text = concat({std::string_view(text).substr(0, at), replacement,
                 std::string_view(text).substr(at + placeholder.size())});
}

}  // namespace

ParsedOptions parse_mount_options(const std::optional<std::string>& options,
                                  const CommandSettings& settings) {
  ParsedOptions parsed;
  if (options) {
    std::string leftover;
    for_each_item(*options, ',', [&](std::string_view item) {
      for (const ValueOption& value : value_options) {
        if (starts_with(item, value.prefix)) {
          parsed.values.*value.setting = std::string(item.substr(value.prefix.size()));
          return;
        }
      }
      apply_item(item, parsed, leftover);
    });
    parsed.extra = std::move(leftover);
  }

  // -r and -w act after every item, so they beat any "ro" or "rw" given.
  if (settings.readonly) parsed.flags |= MS_RDONLY;
  if (settings.readwrite) parsed.flags &= ~MS_RDONLY;
  // They beat "ro=recursive" and "rw=recursive" as well.
  if (settings.readonly || settings.readwrite) {
    parsed.tree.set &= ~MOUNT_ATTR_RDONLY;
    parsed.tree.clear &= ~MOUNT_ATTR_RDONLY;
  }
  parsed.flags |= settings.kind_flags;
  return parsed;
}

std::string rebuild_option_string(const ParsedOptions& options,
                                  const std::optional<std::string>& loop_device,
                                  const std::optional<std::string>& user_name) {
  MountFlags flags = options.flags;
  bool read_only = (flags & MS_RDONLY) != 0;
  // The tree's words are applied after the top mount's own flags.
  if (options.tree.set & MOUNT_ATTR_RDONLY) read_only = true;
  if (options.tree.clear & MOUNT_ATTR_RDONLY) read_only = false;
  std::string result = read_only ? "ro" : "rw";
  for (const OptionKeyword& row : option_keywords) {
    if (row.skip_in_mtab || row.invert || row.mask == 0) continue;
    if ((flags & row.mask) != row.mask) continue;
    result += ',';
    result += row.keyword;
    flags &= ~row.mask;
  }
  ValueOptions values = options.values;
  if (loop_device) values.loop = loop_device;
  for (const ValueOption& value : value_options) {
    const std::optional<std::string>& text = values.*value.setting;
    if (value.skip_in_mtab || !text) continue;
    result += concat({",", value.prefix, *text});
  }
  if (options.extra && !options.extra->empty()) result += concat({",", *options.extra});
  if (options.tree.any()) result += concat({",", options.tree.written});
  if (!options.fstab_only.annotations.empty())
    result += concat({",", options.fstab_only.annotations});
  if (user_name) result += concat({",user=", *user_name});
  return result;
}

std::optional<std::string> substitute_user_ids(const std::optional<std::string>& options) {
  if (!options) return std::nullopt;
  std::string result = *options;
  replace_first(result, "uid=useruid", [] { return "uid=" + std::to_string(getuid()); });
  replace_first(result, "gid=usergid", [] { return "gid=" + std::to_string(getgid()); });
  return result;
}

std::vector<std::string_view> command_option_words() {
  std::vector<std::string_view> words;
  for (const OptionKeyword& row : option_keywords) words.push_back(row.keyword);
  for (const ValueOption& row : value_options) words.push_back(row.prefix);
  for (std::string_view word : propagation_word_names()) words.push_back(word);
  words.insert(words.end(), {"nofail", "X-mount.mkdir"});
  return words;
}

bool has_noauto(const std::optional<std::string>& options) {
  if (!options) return false;
  std::string_view text = *options;
  std::size_t at = text.find("noauto");
  if (at == std::string_view::npos) return false;
  std::size_t after = at + 6;
  bool starts_item = at == 0 || text[at - 1] == ',';
  bool ends_item = after == text.size() || text[after] == ',';
  return starts_item && ends_item;
}

}  // namespace tarnwick
