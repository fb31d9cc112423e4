// SPDX-License-Identifier: MIT
// Option strings: parsing into flags, value options and extra options, and
// rebuilding the recorded string from them.
#include "driver/options.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// The kernel's mount bits, written as numbers. The expected values therefore do not come from the
// constants the parser uses, and a wrong bit there shows up as a failed comparison.
constexpr MountFlags RDONLY = 0x1, NOSUID = 0x2, NODEV = 0x4, NOEXEC = 0x8, SYNC = 0x10,
                     REMOUNT = 0x20, MAND = 0x40, DIRSYNC = 0x80, NOATIME = 0x400,
                     NODIRATIME = 0x800, BIND = 0x1000, MOVE = 0x2000, NOSYMFOLLOW = 0x100,
                     SILENT = 0x8000, RELATIME = 0x200000, IVERSION = 0x800000,
                     STRICTATIME = 0x1000000, LAZYTIME = 0x2000000;
// These appear only in the expected propagation list, never among the expected flags. REC marks
// the words that begin with an extra r: rslave is SLAVE | REC, 0x80000 | 0x4000 = 0x84000.
constexpr MountFlags SHARED = 0x100000, SLAVE = 0x80000, PRIVATE = 0x40000, UNBINDABLE = 0x20000,
                     REC = 0x4000;

// Options of a record: flags and extra options, no value options.
ParsedOptions recorded(MountFlags flags, std::optional<std::string> extra) {
  ParsedOptions options;
  options.flags = flags;
  options.extra = std::move(extra);
  return options;
}

// One parse with its settings and expected result. The name becomes part of the test's name, so it
// must be unique in the table and hold only letters, digits and underscores.
struct ParseCase {
  const char* name;
  const char* options;  // null: absent
  int readonly_setting;
  int readwrite_setting;
  // Bits passed in through the settings, which end up in the result beside those from the option
  // string.
  MountFlags kind;
  MountFlags flags;
  const char* extra;  // null: absent
};

class ParseOptions : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseOptions, FlagsAndExtra) {
  const ParseCase& c = GetParam();
  CommandSettings settings;
  settings.readonly = c.readonly_setting != 0;
  settings.readwrite = c.readwrite_setting != 0;
  settings.kind_flags = c.kind;
  std::optional<std::string> options;
  // A null pointer leaves the string absent, which is not the same as empty: absent options give
  // absent extra options, while "" gives an empty extra string.
  if (c.options) options = c.options;
  ParsedOptions parsed = parse_mount_options(options, settings);
  EXPECT_EQ(parsed.flags, c.flags);
  if (c.extra) {
    ASSERT_TRUE(parsed.extra.has_value());
    EXPECT_EQ(*parsed.extra, c.extra);
  } else {
    EXPECT_FALSE(parsed.extra.has_value());
  }
}

// What "user" and "users" switch on by themselves, 0x2 | 0x4 | 0x8 = 0xe. "owner" forces only
// nosuid and nodev, so its row does not use this constant.
constexpr MountFlags USER_FORCED = NOSUID | NODEV | NOEXEC;

// Items act from left to right. In "user,exec", user sets nosuid, nodev and noexec, then exec
// takes noexec away; in "exec,user" the bits are set last and stay. "nouser" removes only the user
// bit and leaves the forced ones. The read-only and read-write settings act after the string, so
// they beat ro and rw inside it. An item that is not a known keyword goes to the extra options
// unchanged and in order, with empty items dropped, except that uid= and gid= names found in the
// databases become numbers.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseOptions,
    ::testing::Values(
        ParseCase{"absent", nullptr, 0, 0, 0, 0, nullptr},
        ParseCase{"absent_with_r", nullptr, 1, 0, 0, RDONLY, nullptr},
        ParseCase{"empty", "", 0, 0, 0, 0, ""},
        ParseCase{"only_commas", ",,,,", 0, 0, 0, 0, ""},
        ParseCase{"defaults", "defaults", 0, 0, 0, 0, ""},
        ParseCase{"defaults_ro", "defaults,ro", 0, 0, 0, RDONLY, ""},
        ParseCase{"later_ro_wins", "rw,ro", 0, 0, 0, RDONLY, ""},
        ParseCase{"later_rw_wins", "ro,rw", 0, 0, 0, 0, ""},
        ParseCase{"w_beats_ro", "ro", 0, 1, 0, 0, ""},
        ParseCase{"r_beats_rw", "rw", 1, 0, 0, RDONLY, ""},
        ParseCase{"user_forces", "user", 0, 0, 0, OPT_USER | USER_FORCED, ""},
        ParseCase{"users_forces", "users", 0, 0, 0, OPT_USERS | USER_FORCED, ""},
        ParseCase{"owner_forces", "owner", 0, 0, 0, OPT_OWNER | NOSUID | NODEV, ""},
        ParseCase{"user_then_exec", "user,exec", 0, 0, 0, OPT_USER | NOSUID | NODEV, ""},
        ParseCase{"exec_then_user", "exec,user", 0, 0, 0, OPT_USER | USER_FORCED, ""},
        ParseCase{"user_then_suid_dev", "user,suid,dev", 0, 0, 0, OPT_USER | NOEXEC, ""},
        ParseCase{"nouser_keeps_forced", "user,nouser", 0, 0, 0, USER_FORCED, ""},
        ParseCase{"noauto_auto", "noauto,auto", 0, 0, 0, 0, ""},
        ParseCase{"noauto", "noauto", 0, 0, 0, OPT_NOAUTO, ""},
        ParseCase{"kernel_keywords", "sync,dirsync,mand,noatime,nodiratime,remount,bind", 0, 0, 0,
                  SYNC | DIRSYNC | MAND | NOATIME | NODIRATIME | REMOUNT | BIND, ""},
        ParseCase{"inverses", "sync,async,mand,nomand,noatime,atime,nodiratime,diratime", 0, 0, 0,
                  0, ""},
        ParseCase{"program_bits", "loop,_netdev", 0, 0, 0, OPT_LOOP | OPT_NETDEV, ""},
        ParseCase{"kind_flags", "ro", 0, 0, MOVE, RDONLY | MOVE, ""},
        ParseCase{"extra_in_order", "mode=755,ro,size=1m,,nr_inodes=9", 0, 0, 0, RDONLY,
                  "mode=755,size=1m,nr_inodes=9"},
        ParseCase{"keywords_are_case_sensitive", "RO,Noexec", 0, 0, 0, 0, "RO,Noexec"},
        ParseCase{"numeric_ids_unchanged", "uid=500,gid=7", 0, 0, 0, 0, "uid=500,gid=7"},
        ParseCase{"unknown_names_unchanged", "uid=no-such-user-x,gid=no-such-group-x", 0, 0, 0, 0,
                  "uid=no-such-user-x,gid=no-such-group-x"},
        ParseCase{"empty_id", "uid=,gid=", 0, 0, 0, 0, "uid=,gid="},
        ParseCase{"root_names", "uid=root,gid=root,foo", 0, 0, 0, 0, "uid=0,gid=0,foo"},
        ParseCase{"value_options_not_extra", "loop=/dev/loop3,offset=1024,vfs=ext2", 0, 0, 0, 0,
                  ""},
        ParseCase{"todays_keywords", "relatime,strictatime,lazytime,iversion,nosymfollow,silent",
                  0, 0, 0, RELATIME | STRICTATIME | LAZYTIME | IVERSION | NOSYMFOLLOW | SILENT, ""},
        ParseCase{"todays_opposites",
                  "relatime,norelatime,strictatime,nostrictatime,lazytime,nolazytime,iversion,"
                  "noiversion,nosymfollow,symfollow,silent,loud",
                  0, 0, 0, 0, ""},
        // --after's value 0x100 is nosymfollow on today's kernels; applied
        // after every item, no "symfollow" takes it away.
        ParseCase{"after_is_nosymfollow", "symfollow", 0, 0, 0x100, NOSYMFOLLOW, ""},
        ParseCase{"fstab_only_never_extra",
                  "nofail,x-systemd.automount,size=1m,X-mount.mkdir=0700,comment=x,X-y,X-mount.mkdir",
                  0, 0, 0, 0, "size=1m"},
        ParseCase{"near_misses_are_extra", "nofail=1,X,x,comment,Shared,shared=1,mkdir", 0, 0, 0, 0,
                  "nofail=1,X,x,comment,Shared,shared=1,mkdir"},
        ParseCase{"propagation_words_not_flags", "shared,slave,private,unbindable,rshared,rslave,"
                  "rprivate,runbindable", 0, 0, 0, 0, ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(ParseOptionsIds, NamesFromTheDatabasesBecomeNumbers) {
  // ID 1 is looked up so that a name other than root is translated. The machine running the test
  // must have both a user and a group with this ID, or the assertions below stop it.
  const passwd* user = getpwuid(1);
  const group* grp = getgrgid(1);
  ASSERT_NE(user, nullptr);
  ASSERT_NE(grp, nullptr);
  std::string options = std::string("uid=") + user->pw_name + ",gid=" + grp->gr_name;
  EXPECT_EQ(parse_mount_options(options, CommandSettings{}).extra, "uid=1,gid=1");
}

// Value options live in the parse result, so two parses must not see each other's values. The
// later part of the test depends on the first parse having set every one of them.
TEST(ParseOptionsValues, EachParseHasItsOwn) {
  ParsedOptions parsed = parse_mount_options(
      std::string("loop=/dev/loop3,offset=1024,vfs=ext2,encryption=aes,keygen=/bin/k,speed=4,"
                  "offset=2048"),
      CommandSettings{});
  EXPECT_EQ(parsed.values.loop, "/dev/loop3");
  EXPECT_EQ(parsed.values.offset, "2048");  // the later item wins
  EXPECT_EQ(parsed.values.vfs, "ext2");
  EXPECT_EQ(parsed.values.encryption, "aes");
  EXPECT_EQ(parsed.values.keygen, "/bin/k");
  EXPECT_EQ(parsed.values.speed, "4");
  // The record starts with rw because nothing made the mount read-only. The value options follow
  // in a fixed order, offset showing its final value, and vfs= is left out although it was parsed.
  EXPECT_EQ(rebuild_option_string(parsed, std::nullopt, std::nullopt),
            "rw,loop=/dev/loop3,offset=2048,encryption=aes,keygen=/bin/k,speed=4");
  // The device actually used is what "loop=" records.
  EXPECT_EQ(rebuild_option_string(parsed, std::string("/dev/loop9"), std::nullopt),
            "rw,loop=/dev/loop9,offset=2048,encryption=aes,keygen=/bin/k,speed=4");

  ParsedOptions plain = parse_mount_options(std::string("ro"), CommandSettings{});
  const ValueOptions& values = plain.values;
  // This parse comes after one that filled all six values; one still set here would have leaked
  // from it.
  EXPECT_FALSE(values.loop || values.offset || values.vfs || values.encryption || values.keygen ||
               values.speed);
  EXPECT_FALSE(parse_mount_options(std::nullopt, CommandSettings{}).values.loop.has_value());
}

struct RebuildCase {
  const char* name;
  MountFlags flags;
  const char* extra;  // null: absent
  const char* user;   // null: absent
  const char* expected;
};

// Covers only the writing direction: the flags are given directly and do not pass through the
// parser, so combinations that no option string yields can be tested.
class RebuildOptions : public ::testing::TestWithParam<RebuildCase> {};

TEST_P(RebuildOptions, Text) {
  const RebuildCase& c = GetParam();
  std::optional<std::string> extra, user;
  if (c.extra) extra = c.extra;
  if (c.user) user = c.user;
  // The absent second argument means no loop device was chosen, so only the flags, the extra
  // options and the user name shape the text.
  EXPECT_EQ(rebuild_option_string(recorded(c.flags, extra), std::nullopt, user), c.expected);
}

// The text begins with ro or rw, then come the keywords in table order, the extra options and
// finally user=. Table order is not bit order: noexec (0x8) is written before nosuid (0x2). The
// loop, move and silent bits have no written form, so recording them leaves just "ro" in that row.
INSTANTIATE_TEST_SUITE_P(
    Table, RebuildOptions,
    ::testing::Values(
        RebuildCase{"nothing", 0, nullptr, nullptr, "rw"},
        RebuildCase{"empty_extra", RDONLY, "", nullptr, "ro"},
        RebuildCase{"design_example", RDONLY | NOEXEC | NOSUID | NOATIME, "mode=620", "joe",
                    "ro,noexec,nosuid,noatime,mode=620,user=joe"},
        RebuildCase{"table_order", NODIRATIME | NOATIME | MAND | OPT_NETDEV | OPT_OWNER | OPT_USER |
                                       OPT_USERS | OPT_NOAUTO | BIND | REMOUNT | DIRSYNC | SYNC |
                                       NODEV | NOSUID | NOEXEC,
                    nullptr, nullptr,
                    "rw,noexec,nosuid,nodev,sync,dirsync,remount,bind,noauto,users,user,owner,"
                    "_netdev,mand,noatime,nodiratime"},
        RebuildCase{"todays_after_nodiratime",
                    NOSYMFOLLOW | IVERSION | LAZYTIME | STRICTATIME | RELATIME | NODIRATIME | NOEXEC,
                    "size=1m", nullptr,
                    "rw,noexec,nodiratime,relatime,strictatime,lazytime,iversion,nosymfollow,"
                    "size=1m"},
        RebuildCase{"loop_move_and_silent_never_written", OPT_LOOP | MOVE | RDONLY | SILENT, nullptr,
                    nullptr, "ro"},
        RebuildCase{"user_name_after_extra", NOSUID, "uid=4242", "tester",
                    "rw,nosuid,uid=4242,user=tester"}),
    [](const ::testing::TestParamInfo<RebuildCase>& info) { return std::string(info.param.name); });

// Every combination of recordable keywords survives being written and read
// back: what /etc/mtab holds parses to the flags that were recorded.
TEST(RebuildOptionsRoundTrip, EveryCombinationOfRecordedKeywords) {
  // The user, users and owner bits cannot be in this list. Reading "user" back also sets nosuid,
  // nodev and noexec, so a record with the user bit alone would return with more flags than it
  // had. A keyword added here must parse to exactly its own bit.
  const MountFlags bits[] = {RDONLY, NOEXEC,  NOSUID,      NODEV,    SYNC,
                             DIRSYNC, BIND,  OPT_NETDEV,  MAND,     NOATIME,
                             NODIRATIME, RELATIME, STRICTATIME, LAZYTIME, IVERSION,
                             NOSYMFOLLOW};
  constexpr unsigned count = sizeof bits / sizeof bits[0];
  // Sixteen bits make 65536 subsets, and each bit added to the list doubles the run. The shift
  // needs count to stay below the width of unsigned.
  for (unsigned subset = 0; subset < (1u << count); ++subset) {
    MountFlags flags = 0;
    // Bit i of the subset selects entry i of the list. Subset 5, binary 101, takes entries 0 and
    // 2, RDONLY and NOSUID, and gives the text "ro,nosuid,size=1m".
    for (unsigned i = 0; i < count; ++i)
      if (subset & (1u << i)) flags |= bits[i];
    std::string text =
        rebuild_option_string(recorded(flags, std::string("size=1m")), std::nullopt, std::nullopt);
    ParsedOptions parsed = parse_mount_options(text, CommandSettings{});
    // ASSERT ends the loop at the first mismatch, where EXPECT could report thousands, and the
    // text shows which combination failed.
    ASSERT_EQ(parsed.flags, flags) << text;
    ASSERT_EQ(parsed.extra, "size=1m") << text;
  }
}

TEST(ParseOptionsFstabOnly, TakenApartFromTheKernelsOptions) {
  ParsedOptions parsed = parse_mount_options(
      std::string("x-systemd.automount,nofail,ro,X-mount.mkdir=0700,comment=systemd.x,"
                  "mode=755,X-y,x-gvfs-show"),
      CommandSettings{});
  // Only what the filesystem itself should get is left here; "ro" has become a flag and the other
  // items have gone to fstab_only or been dropped.
  EXPECT_EQ(parsed.extra, "mode=755");
  EXPECT_TRUE(parsed.fstab_only.nofail);
  EXPECT_EQ(parsed.fstab_only.mkdir, "0700");
  // Items with a small x- are kept in their order. X-y and the comment= item are missing.
  EXPECT_EQ(parsed.fstab_only.annotations, "x-systemd.automount,x-gvfs-show");
  // The annotations are recorded (and given to helpers) after the extra
  // options; nofail, X- and comment= are not.
  EXPECT_EQ(rebuild_option_string(parsed, std::nullopt, std::string("joe")),
            "ro,mode=755,x-systemd.automount,x-gvfs-show,user=joe");

  ParsedOptions plain = parse_mount_options(std::string("X-mount.mkdir,size=1m"), CommandSettings{});
  // The bare word gives a present but empty value, which differs from no X-mount.mkdir at all; the
  // last check of this test covers the absent case.
  EXPECT_EQ(plain.fstab_only.mkdir, "");
  EXPECT_FALSE(plain.fstab_only.nofail);
  EXPECT_EQ(rebuild_option_string(plain, std::nullopt, std::nullopt), "rw,size=1m");
  EXPECT_FALSE(parse_mount_options(std::string("ro"), CommandSettings{}).fstab_only.mkdir);
}

TEST(ParseOptionsFstabOnly, TheNewMountCallsOptions) {
  ParsedOptions parsed = parse_mount_options(
      std::string("X-mount.idmap=u:0:1:1 g:0:2:1,X-mount.owner=joe,X-mount.group=7,"
                  "X-mount.mode=0700,X-mount.subdir=a/b,X-mount.idmap=b:5:6:7,"
                  "X-mount.owner=1,size=1m"),
      CommandSettings{});
  EXPECT_EQ(parsed.extra, "size=1m");
  // A repeated X-mount.idmap adds to the list, while a repeated X-mount.owner replaces the earlier
  // value. The space inside the first map does not split it, as only commas separate items.
  EXPECT_EQ(parsed.fstab_only.idmap, (std::vector<std::string>{"u:0:1:1 g:0:2:1", "b:5:6:7"}));
  // The parser keeps the text and looks nothing up, so the name "joe" need not exist on the
  // machine.
  EXPECT_EQ(parsed.fstab_only.owner, "1");
  EXPECT_EQ(parsed.fstab_only.group, "7");
  EXPECT_EQ(parsed.fstab_only.mode, "0700");
  EXPECT_EQ(parsed.fstab_only.subdir, "a/b");
  // X- items are not recorded.
  EXPECT_EQ(rebuild_option_string(parsed, std::nullopt, std::nullopt), "rw,size=1m");
}

TEST(ParseOptionsFstabOnly, TheOlderSpellingOfMkdirIsAlsoAnAnnotation) {
  for (const char* text : {"x-mount.mkdir=0700,size=1m", "x-mount.mkdir,size=1m"}) {
    ParsedOptions parsed = parse_mount_options(std::string(text), CommandSettings{});
    // "x-mount.mkdir" is 13 characters long, so index 13 holds the character after it: '=' when a
    // mode is given, ',' when not. The second case expects an empty value.
    EXPECT_EQ(parsed.fstab_only.mkdir, text[13] == '=' ? "0700" : "") << text;
    EXPECT_EQ(parsed.extra, "size=1m") << text;
    // Everything before the first comma, for example "x-mount.mkdir=0700". It must come back in
    // the record after size=1m, unlike the X- spelling, which is not recorded.
    std::string annotation(std::string_view(text).substr(0, std::string_view(text).find(',')));
    EXPECT_EQ(rebuild_option_string(parsed, std::nullopt, std::nullopt),
              "rw,size=1m," + annotation);
  }
  // Another x-mount. item is only an annotation.
  ParsedOptions other = parse_mount_options(std::string("x-mount.mkdirs"), CommandSettings{});
  // The name has to match in full: the extra s makes it a different item, so no directory is asked
  // for.
  EXPECT_FALSE(other.fstab_only.mkdir);
  EXPECT_EQ(other.fstab_only.annotations, "x-mount.mkdirs");
}

TEST(ParseOptionsTree, RecursiveWordsOutsideTheFlagsRecordedAsWritten) {
  // The first two rows show that ro=recursive and rw=recursive also decide the leading ro or rw:
  // in the second, the later rw=recursive overrides the plain ro. Recursive words are written
  // after the extra options and before the x- annotations, in the order given.
  struct Row {
    const char* options;
    const char* recorded;
  } rows[] = {
      {"bind,ro=recursive", "ro,bind,ro=recursive"},
      {"ro,bind,rw=recursive", "rw,bind,rw=recursive"},
      {"bind,nosuid=recursive,size=1m,nodev=recursive", "rw,bind,size=1m,nosuid=recursive,nodev=recursive"},
      {"bind,nosuid,noexec=recursive,x-a", "rw,nosuid,bind,noexec=recursive,x-a"},
  };
  for (const Row& row : rows) {
    ParsedOptions parsed = parse_mount_options(std::string(row.options), CommandSettings{});
    // Only these two bits are checked because the rows use nodev and noexec solely in recursive
    // form. Nosuid appears as a plain word in the last row and is a real flag there.
    EXPECT_EQ(parsed.flags & (NOEXEC | NODEV), 0u) << row.options;
    EXPECT_EQ(rebuild_option_string(parsed, std::nullopt, std::nullopt), row.recorded);
  }
}

// The settings change the attributes that will be applied, not the words that were written, so a
// record may begin with "ro" and still contain rw=recursive.
TEST(ParseOptionsTree, ReadOnlyAndReadWriteSettingsBeatTheTreesWord) {
  CommandSettings read_only;
  read_only.readonly = true;
  ParsedOptions parsed =
      parse_mount_options(std::string("bind,rw=recursive,nosuid=recursive"), read_only);
  // rw=recursive would have asked to clear the read-only attribute; the setting removes that
  // request.
  EXPECT_EQ(parsed.tree.clear, 0u);
  // nosuid=recursive is untouched by the read-only setting, so there must still be something to
  // set.
  EXPECT_NE(parsed.tree.set, 0u);
  EXPECT_EQ(rebuild_option_string(parsed, std::nullopt, std::nullopt),
            "ro,bind,rw=recursive,nosuid=recursive");
  CommandSettings read_write;
  read_write.readwrite = true;
  parsed = parse_mount_options(std::string("bind,ro=recursive"), read_write);
  // The opposite case: the read-write setting takes back what ro=recursive would have set, and no
  // other word is there to leave a bit.
  EXPECT_EQ(parsed.tree.set, 0u);
  EXPECT_EQ(rebuild_option_string(parsed, std::nullopt, std::nullopt), "rw,bind,ro=recursive");
}

TEST(ParseOptionsPropagation, WordsInOrderOutsideTheFlags) {
  ParsedOptions parsed = parse_mount_options(
      std::string("shared,ro,rslave,private,runbindable,unbindable,rshared,slave,rprivate"),
      CommandSettings{});
  EXPECT_EQ(parsed.flags, RDONLY);
  EXPECT_EQ(parsed.extra, "");
  // One entry for each word, in the order written and never merged, because the kernel accepts a
  // single propagation type per mount call. Merging shared with private would give a value it
  // refuses.
  EXPECT_EQ(parsed.propagation,
            (std::vector<PropagationChange>{SHARED, SLAVE | REC, PRIVATE, UNBINDABLE | REC,
                                            UNBINDABLE, SHARED | REC, SLAVE, PRIVATE | REC}));
  // None of the eight words is recorded; only the read-only flag remains.
  EXPECT_EQ(rebuild_option_string(parsed, std::nullopt, std::nullopt), "ro");
  // "unbindable" is OPT_NETDEV's bit: it must not turn into "_netdev".
  EXPECT_EQ(parse_mount_options(std::string("unbindable"), CommandSettings{}).flags, 0u);
}

struct NofailCase {
  const char* options;
  bool expected;
};

class HasNofail : public ::testing::TestWithParam<NofailCase> {};

// The word counts as a whole comma-separated item at any position. In "xnofail,nofail,ro" the
// first item does not match but the second does, so the answer is true; has_noauto below answers
// differently for the same pattern.
TEST_P(HasNofail, AnyItem) {
  EXPECT_EQ(has_nofail(std::string(GetParam().options)), GetParam().expected)
      << GetParam().options;
}

INSTANTIATE_TEST_SUITE_P(Table, HasNofail,
                         ::testing::Values(NofailCase{"nofail", true},
                                           NofailCase{"defaults,nofail", true},
                                           NofailCase{"xnofail,nofail,ro", true},
                                           NofailCase{"nofailx", false},
                                           NofailCase{"nofail=1", false},
                                           NofailCase{"comment=nofail", false},
                                           NofailCase{"", false}));

// An absent option string is a normal input and simply holds no nofail.
TEST(HasNofailAbsent, IsFalse) { EXPECT_FALSE(has_nofail(std::nullopt)); }

struct ModeCase {
  const char* text;
  std::optional<unsigned> mode;
};

class MountPointMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(MountPointMode, Octal) {
  EXPECT_EQ(mount_point_mode(GetParam().text), GetParam().mode) << GetParam().text;
}

// Empty text means the default, 0755. Size is judged by value and not by length, so leading zeros
// do no harm: "0000000755" is 0755. A sign, a hex prefix, a trailing space or a digit above 7
// refuses the whole text, and the long run of sevens must be refused rather than wrap round to a
// small mode.
INSTANTIATE_TEST_SUITE_P(
    Table, MountPointMode,
    ::testing::Values(ModeCase{"", 0755u}, ModeCase{"0700", 0700u}, ModeCase{"750", 0750u},
                      ModeCase{"1777", 01777u}, ModeCase{"07777", 07777u},
                      ModeCase{"0000000755", 0755u}, ModeCase{"10000", std::nullopt},
                      ModeCase{"0789", std::nullopt}, ModeCase{"-1", std::nullopt},
                      ModeCase{"0x1ff", std::nullopt}, ModeCase{"755 ", std::nullopt},
                      ModeCase{"7777777777777777777777", std::nullopt}));

TEST(SubstituteUserIds, FirstPlaceholdersOnly) {
  // The expected text is built from the real IDs of the process, so the test gives the same result
  // under any account.
  std::string uid = std::to_string(getuid());
  std::string gid = std::to_string(getgid());
  // Absent options stay absent and do not turn into an empty string.
  EXPECT_EQ(substitute_user_ids(std::nullopt), std::nullopt);
  EXPECT_EQ(substitute_user_ids(std::string("user,uid=useruid,gid=usergid,mode=700")),
            "user,uid=" + uid + ",gid=" + gid + ",mode=700");
  // One replacement per placeholder: the second uid=useruid stays as written.
  EXPECT_EQ(substitute_user_ids(std::string("uid=useruid,uid=useruid")),
            "uid=" + uid + ",uid=useruid");
  EXPECT_EQ(substitute_user_ids(std::string("gid=usergid")), "gid=" + gid);
  EXPECT_EQ(substitute_user_ids(std::string("defaults")), "defaults");
  // Plain substring search: the placeholder counts inside a longer item too.
  EXPECT_EQ(substitute_user_ids(std::string("xuid=useruidx")), "xuid=" + uid + "x");
}

struct NoautoCase {
  const char* options;
  bool expected;
};

class HasNoauto : public ::testing::TestWithParam<NoautoCase> {};

// Unlike has_nofail, this judges only the first place where the text "noauto" occurs.
TEST_P(HasNoauto, FirstOccurrence) {
  EXPECT_EQ(has_noauto(std::string(GetParam().options)), GetParam().expected)
      << GetParam().options;
}

// In "xnoauto,noauto" the first occurrence lies inside a longer item, so the answer is false even
// though a proper item follows. In "ro,noauto,rw" the first occurrence is bounded by commas and
// counts. "noaut" is shorter than the word and must not match.
INSTANTIATE_TEST_SUITE_P(Table, HasNoauto,
                         ::testing::Values(NoautoCase{"noauto", true},
                                           NoautoCase{"defaults,noauto", true},
                                           NoautoCase{"noauto,ro", true},
                                           NoautoCase{"ro,noauto,rw", true},
                                           NoautoCase{"xnoauto,noauto", false},
                                           NoautoCase{"noautox", false}, NoautoCase{"auto", false},
                                           NoautoCase{"", false}, NoautoCase{"noaut", false}));

TEST(HasNoautoAbsent, IsFalse) { EXPECT_FALSE(has_noauto(std::nullopt)); }

}  // namespace
}  // namespace tarnwick
