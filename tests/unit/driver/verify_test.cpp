// SPDX-License-Identifier: MIT
// The checks of one fstab entry, over a world the test plays: what each
// entry gives, and what the checks ask of the system.
#include "driver/verify.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// Runs verify_entry over single fstab lines and compares the problems it returns, word for word,
// with the expected ones. PlayedWorld holds the answers of a made-up system in plain containers,
// and world() wraps them in the callbacks of a VerifyWorld; check() parses a line, runs the checks
// and flattens each problem to a string. The callbacks read the containers through this, so a test
// may change them before it calls check(), and the PlayedWorld must outlive the VerifyWorld. Two
// callbacks also log their calls, in asked and probed, so that a test can show a question was not
// put.
struct PlayedWorld {
  // A path not listed here is missing, which is how /dev/sdz9, /srv/gone and /nowhere get their
  // errors. /dev/sde1 is not listed either, yet the rows with LABEL=blank expect no complaint
  // about it.
  std::map<std::string, PathKind> paths{{"/", PathKind::directory},
                                        {"/mnt", PathKind::directory},
                                        {"/dev/sdb1", PathKind::block_device},
                                        {"/srv/disk.img", PathKind::regular_file},
                                        {"/srv/file", PathKind::regular_file},
                                        {"/srv/tree", PathKind::directory}};
  std::set<std::string> unreadable;
  // Type -> whether its source is a device, as /proc/filesystems says.
  std::map<std::string, bool> kernel_types{{"ext4", true}, {"tmpfs", false}, {"xfs", true}};
  // cifs is in none of the other type lists, so the helper alone makes it a known type.
  std::set<std::string> helpers{"cifs"};
  // tmpfs has no checker here, so passno 1 on it draws a warning, while ext4 with passno 2 passes.
  std::set<std::string> checkers{"ext4", "xfs"};
  // One tag on one device, one whose device has no signature, and one carried by two devices. A
  // tag that is no key here, such as LABEL=none, gives an empty list.
  std::map<std::string, std::vector<std::string>> volumes{
      {"LABEL=data", {"/dev/sdb1"}}, {"LABEL=blank", {"/dev/sde1"}}, {"LABEL=twice", {"/dev/sdc1", "/dev/sdd1"}}};
  // Holding ext3 lets /dev/sdb1 serve both the row where ext4 is accepted and the row where xfs is
  // a mismatch.
  std::map<std::string, std::string> signatures{{"/dev/sdb1", "ext3"}, {"/srv/disk.img", "xfs"}};
  // Keys the played kernel refuses, with its words.
  std::map<std::string, std::string> refused{{"sise", "tmpfs: Unknown parameter 'sise'"},
                                             {"relatim", "ext4: Unknown parameter 'relatim'"}};
  std::vector<std::string> asked;  // "type key" for each item the kernel was offered
  std::vector<std::string> probed;

  VerifyWorld world() {
    VerifyWorld w;
    w.path_kind = [this](const std::string& path) {
      auto found = paths.find(path);
      return found == paths.end() ? PathKind::missing : found->second;
    };
    w.readable = [this](const std::string& path) { return unreadable.count(path) == 0; };
    // Three answers: true for a type that needs a device, false for one that does not, nullopt for
    // one the kernel does not list. The last does not yet make a type unknown, as the btrfs and
    // vfat rows show.
    w.kernel_type_needs_device = [this](const std::string& type) -> std::optional<bool> {
      auto found = kernel_types.find(type);
      if (found == kernel_types.end()) return std::nullopt;
      return found->second;
    };
    w.has_helper = [this](const std::string& type) { return helpers.count(type) != 0; };
    // vfat is known through this callback alone and btrfs through the next one. A type that no
    // callback knows, such as nfs or tmfps, gives the unknown-type error.
    w.probe_knows = [](const std::string& type) { return type == "vfat" || type == "ext3"; };
    w.kernel_can_load = [](const std::string& type) { return type == "btrfs"; };
    w.has_checker = [this](const std::string& type) { return checkers.count(type) != 0; };
    w.volume_devices = [this](const std::string& spec, bool) {
      auto found = volumes.find(spec);
      return found == volumes.end() ? std::vector<std::string>{} : found->second;
    };
    w.probe = [this](const std::string& device) -> std::optional<std::string> {
      // Logged before the lookup, so a probe that finds no signature still counts as one.
      probed.push_back(device);
      auto found = signatures.find(device);
      if (found == signatures.end()) return std::nullopt;
      return found->second;
    };
    w.kernel_takes_option = [this](const std::string& type, const std::string& key,
                                   const std::optional<std::string>&)
        -> std::optional<OptionRefusal> {
      asked.push_back(type + " " + key);
      auto found = refused.find(key);
      // An OptionRefusal without words means the kernel took the option. The value plays no part,
      // so sise=1m and sise=1 are refused alike.
      if (found == refused.end()) return OptionRefusal{};
      return OptionRefusal{found->second};
    };
    return w;
  }
};

// The problems of the entry on `line`, errors as "E message", warnings as
// "W message".
std::vector<std::string> check(const std::string& line, PlayedWorld& played,
                               bool restricted = false) {
  MountEntry entry;
  // A failed expectation does not end the function: the checks still run on whatever the entry
  // holds, so later mismatches may just follow from this one.
  EXPECT_EQ(parse_table_line(line, entry), TableLine::entry) << line;
  VerifySettings settings{"/etc/fstab", 0, {}, restricted};
  VerifyWorld world = played.world();
  std::vector<std::string> found;
  // The order of the problems is kept, so an expected list with several of them must follow it.
  for (const VerifyProblem& problem : verify_entry(entry, settings, world))
    found.push_back((problem.error ? "E " : "W ") + problem.message);
  return found;
}

using Problems = std::vector<std::string>;

TEST(VerifyEntry, EachFaultAlone) {
  struct Row {
    const char* line;
    Problems problems;
  };
  // Each row lists the whole result, so an empty list also rules out stray warnings. Order within
  // the options matters: in exec,suid,user the later user brings back noexec and nosuid, hence the
  // warning, while in user,exec,suid the later words win and nothing is reported.
  const Row rows[] = {
      {"LABEL=data /mnt ext4 defaults 0 2", {}},
      // ext4 mounts an ext3 volume: one family, no mismatch.
      {"/dev/sdb1 /mnt ext4 defaults 0 2", {}},
      {"/dev/sdb1 /mnt xfs defaults 0 2", {"E fstab says xfs, /dev/sdb1 holds ext3"}},
      {"/dev/sdb1 /mnt auto defaults 0 0", {}},
      {"LABEL=none /mnt ext4 defaults 0 0", {"E LABEL=none: no device carries it"}},
      {"LABEL=twice /mnt ext4 defaults 0 0", {"E LABEL=twice occurs on both /dev/sdc1 and /dev/sdd1"}},
      {"UUID=nonsense /mnt ext4 defaults 0 0", {"E UUID=nonsense is not well formed"}},
      {"/dev/sdz9 /mnt ext4 defaults 0 0", {"E /dev/sdz9 does not exist"}},
      {"/srv/disk.img /mnt ext4 defaults 0 0",
       {"E /srv/disk.img is a regular file, not a block device (loop is not given)"}},
      {"/srv/disk.img /mnt xfs loop 0 0", {}},
      {"/srv/disk.img /mnt ext4 loop 0 0", {"E fstab says ext4, /srv/disk.img holds xfs"}},
      {"/srv/tree /mnt none bind 0 0", {}},
      {"/srv/file /srv/file none bind 0 0", {}},
      {"/srv/tree /srv/file none bind 0 0", {"E the mount point is not a directory"}},
      {"/srv/gone /mnt none bind 0 0", {"E /srv/gone does not exist"}},
      {"tmpfs /mnt tmpfs size=1m 0 0", {}},
      {"tmpfs /nowhere tmpfs defaults 0 0", {"E the mount point does not exist"}},
      {"tmpfs /nowhere tmpfs X-mount.mkdir=0700 0 0", {}},
      {"tmpfs /nowhere tmpfs x-mount.mkdir 0 0", {}},
      {"tmpfs mnt tmpfs defaults 0 0", {"E the mount point is not an absolute path"}},
      {"tmpfs /mnt tmpfs sise=1m 0 0", {"E kernel: tmpfs: Unknown parameter 'sise'"}},
      {"/dev/sdb1 /mnt ext4 relatim 0 0",
       {"E relatim: did you mean relatime? (kernel: ext4: Unknown parameter 'relatim')"}},
      // vfat: not in the kernel's list, so its parser is not asked; the slip
      // is still seen.
      {"LABEL=blank /mnt vfat umask=0077,nosiud 0 0", {"E nosiud: did you mean nosuid?"}},
      {"LABEL=blank /mnt vfat ofset=4 0 0", {"E ofset=4: did you mean offset=?"}},
      {"tmpfs /mnt tmfps defaults 0 0", {"E unknown file-system type tmfps"}},
      {"LABEL=blank /mnt btrfs defaults 0 0", {}},
      {"tmpfs /mnt tmpfs defaults 0 1", {"W passno 1, but there is no checker fsck.tmpfs"}},
      {"/srv/tree /mnt none bind 0 2", {"W passno 2 on a bind mount, which no checker checks"}},
      {"none /mnt tmpfs exec,suid,user 0 0",
       {"W a user's mount of this entry is forced to nosuid,noexec"}},
      {"none /mnt tmpfs user,exec,suid 0 0", {}},
      {"/dev/sdb1 none swap sw,pri=5,discard,noatime 0 0",
       {"W noatime does nothing for a swap entry"}},
      {"LABEL=whatever none swap sw 0 0", {}},
      {"/dev/sdb1 /mnt ignore defaults 0 0", {}},
      {"/dev/sdb1 /mnt ignore noatime 0 0", {"W the entry is of type ignore: its options do nothing"}},
      {"srv:/export /mnt nfs vers=4.2 0 0", {"E unknown file-system type nfs"}},
      {"//srv/share /mnt cifs user=me 0 0", {}},
  };
  for (const Row& row : rows) {
    // A new world for each row keeps the logs and any changes of one row out of the next.
    PlayedWorld played;
    EXPECT_EQ(check(row.line, played), row.problems) << row.line;
  }
}

TEST(VerifyEntry, TheKernelIsAskedOnlyWhatItParses) {
  PlayedWorld played;
  // The problems returned are dropped, as the log is what counts here. Of the six options two are
  // offered to the kernel: ro and nosuid are flags, and x-systemd.automount and nofail are meant
  // for other programs.
  check("tmpfs /mnt tmpfs ro,nosuid,size=1m,mode=1777,x-systemd.automount,nofail 0 0", played);
  // Flags and the options for other programs never reach its parser.
  EXPECT_EQ(played.asked, (std::vector<std::string>{"tmpfs size", "tmpfs mode"}));
  played.asked.clear();
  // A type with a helper takes its own options; a bind takes none.
  check("//srv/share /mnt cifs vers=3.0 0 0", played);
  // The played kernel would refuse sise, but the log shows it was not offered. The log runs on
  // over both calls, so one look at the end covers them.
  check("/srv/tree /mnt none bind,sise=1 0 0", played);
  EXPECT_TRUE(played.asked.empty());
}

TEST(VerifyEntry, AnOrdinaryUserReadsNoDeviceAndAsksNoKernel) {
  PlayedWorld played;
  // Without the restriction this line and the next give errors, for the missing label and for xfs
  // on an ext3 volume. Both need a look at the devices, so a restricted check stays silent.
  EXPECT_EQ(check("LABEL=none /mnt ext4 defaults 0 0", played, true), Problems{});
  EXPECT_EQ(check("/dev/sdb1 /mnt xfs defaults 0 0", played, true), Problems{});
  // sise=1m is known to be wrong through the kernel alone, so it passes here. relatim is caught by
  // its spelling and loses just the kernel's words in brackets.
  EXPECT_EQ(check("tmpfs /mnt tmpfs sise=1m,relatim 0 0", played, true),
            Problems{"E relatim: did you mean relatime?"});
  EXPECT_TRUE(played.asked.empty());
  EXPECT_TRUE(played.probed.empty());
}

TEST(VerifyEntry, AnUnreadableLoopFile) {
  PlayedWorld played;
  played.unreadable.insert("/srv/disk.img");
  // The file's signature is xfs, as the entry says, so the same line gives no problem when the
  // file is readable. The empty log below shows that an unreadable file is not probed.
  EXPECT_EQ(check("/srv/disk.img /mnt xfs loop 0 0", played),
            Problems{"E /srv/disk.img cannot be read"});
  EXPECT_TRUE(played.probed.empty());
}

}  // namespace
}  // namespace tarnwick
