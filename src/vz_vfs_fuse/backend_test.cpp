/*
 * Checks the choice of backend, its texts and the mount options for both platforms on whichever
 * machine runs the tests. File probes backed by a set of paths stand in for the disk, and the
 * platform tables are passed in explicitly, so no driver has to be installed. Environment
 * variables are set within small scopes, one for each case. The last test goes through the mount
 * call itself, but only along paths that fail before anything is mounted.
 */
#include "vz_vfs_fuse/backend.hpp"

#include <gtest/gtest.h>

#include <set>

#include "vz_vfs_fuse/fuse_test_util.hpp"
#include "vz_vfs_fuse/libfuse.hpp"

namespace vz_vfs_fuse {
namespace {

using testing::ScopedEnv;

TEST(Backend, Parse) {
  // Spaces are not trimmed, and the accented letter in "kérnel" is not folded to a plain one, so
  // those rows give no backend.
  const struct {
    const char* text;
    std::optional<Backend> want;
  } cases[] = {
      {"auto", Backend::Auto},     {"AUTO", Backend::Auto},    {"fskit", Backend::FsKit},
      {"FsKit", Backend::FsKit},   {"fuse-t", Backend::FuseT}, {"FUSE-T", Backend::FuseT},
      {"fuse_t", Backend::FuseT},  {"FuseT", Backend::FuseT},  {"kext", Backend::Kext},
      {"Kernel", Backend::Kext},   {"", std::nullopt},         {" auto", std::nullopt},
      {"auto ", std::nullopt},     {"macfuse", std::nullopt},  {"linux", std::nullopt},
      {"fuse t", std::nullopt},    {"kérnel", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Backend::parse(c.text), c.want) << '"' << c.text << '"';
}

// A probe that finds exactly the given files.
FileProbe files(std::set<std::string> present) {
  // The set is moved into the closure, so the probe stays valid after this function returns and
  // can be copied into a request.
  return [present = std::move(present)](const std::string& p) { return present.count(p) > 0; };
}

TEST(Backend, CandidatesAndDriverOnBothPlatforms) {
  const Platform& mac = macos_platform();
  const Platform& lin = linux_platform();
  const std::string macfuse(mac.facts(Backend::FsKit).library), fuse_t(mac.facts(Backend::FuseT).library),
      libfuse(lin.facts(Backend::Kext).library);
  // These are assertions because the table below is built from the three paths; with a wrong path
  // its rows would test something else.
  ASSERT_EQ(macfuse, "/usr/local/lib/libfuse.2.dylib");
  ASSERT_EQ(fuse_t, "/usr/local/lib/libfuse-t.dylib");
  ASSERT_EQ(mac.facts(Backend::Kext).library, macfuse);
  // The Linux path is set when the build is configured, so only its form is checked.
  ASSERT_TRUE(libfuse.starts_with("/") && libfuse.ends_with("/libfuse.so.2")) << libfuse;

  using V = std::vector<Backend>;
  // The column `driver` is independent of `choice`: "mac kext without its file" expects the named
  // backend as its candidate and also true, since the FUSE-T file is on the automatic list.
  const struct {
    const char* name;
    const Platform& platform;
    std::set<std::string> present;
    Backend choice;
    V want;
    bool driver;
  } cases[] = {
      {"mac both, auto", mac, {macfuse, fuse_t}, Backend::Auto, {Backend::FsKit, Backend::FuseT}, true},
      {"mac FUSE-T only", mac, {fuse_t}, Backend::Auto, {Backend::FuseT}, true},
      {"mac macFUSE only", mac, {macfuse}, Backend::Auto, {Backend::FsKit}, true},
      {"mac none", mac, {}, Backend::Auto, {}, false},
      {"mac kext without its file", mac, {fuse_t}, Backend::Kext, {Backend::Kext}, true},
      {"linux libfuse, auto", lin, {libfuse}, Backend::Auto, {Backend::Kext}, true},
      {"linux macOS files only", lin, {macfuse, fuse_t}, Backend::Auto, {}, false},
      {"linux none", lin, {}, Backend::Auto, {}, false},
      {"linux fuse-t named", lin, {libfuse}, Backend::FuseT, {Backend::FuseT}, true},
  };
  for (const auto& c : cases) {
    // An equal vector means equal order too: with both macOS files present, FsKit must come before
    // FuseT.
    EXPECT_EQ(c.choice.candidates(c.platform, files(c.present)), c.want) << c.name;
    EXPECT_EQ(driver_installed(c.platform, files(c.present)), c.driver) << c.name;
  }
}

TEST(Backend, Texts) {
  const Platform& lin = linux_platform();
  const Platform& mac = macos_platform();
  EXPECT_EQ(lin.facts(Backend::Kext).display_name, "libfuse (kernel FUSE)");
  EXPECT_EQ(lin.facts(Backend::Kext).advice,
            "libfuse could not mount the drive. Check that /dev/fuse is usable and that the mount point is not in "
            "use.");
  EXPECT_EQ(lin.no_driver,
            "Vellozarn needs a FUSE driver to mount its drive. Install the packages libfuse2 and fuse, then unlock "
            "again.");
  // A macOS-only backend asked for on Linux combines the macOS library path with the Linux install
  // text.
  EXPECT_EQ(not_installed_text(Backend::FuseT, lin),
            "FUSE-T is not installed (/usr/local/lib/libfuse-t.dylib is missing). " + lin.no_driver);
  EXPECT_EQ(not_installed_text(Backend::Kext, mac),
            "macFUSE (kernel extension) is not installed (/usr/local/lib/libfuse.2.dylib is missing). " +
                mac.no_driver);
  EXPECT_EQ(mac.facts(Backend::FsKit).display_name, "macFUSE (FSKit)");
  EXPECT_TRUE(mac.no_driver.starts_with("Vellozarn needs a FUSE driver to mount its drive. Install FUSE-T ("));
}

TEST(Backend, DefaultMountPoint) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(default_mount_point(), std::filesystem::path("/home/someone/Vellozarn"));
  }
  // Unset is the case that gives no mount point, so the variable is removed here and not set to an
  // empty text.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(default_mount_point(), std::nullopt);
}

TEST(Backend, OptionStringsAndArgumentVectors) {
  using libfuse::ArgVector;
  using libfuse::options;
  using S = std::vector<std::string>;
  const Platform& lin = linux_platform();
  const Platform& mac = macos_platform();
  {
    // Without the variable, the string comes from the platform's table, so these lines also pin
    // the defaults. The result differs by platform for the same backend, as Kext shows.
    ScopedEnv unset("VELLOZARN_FUSE_OPTIONS", std::nullopt);
    EXPECT_EQ(options(Backend::Kext, lin), "fsname=vellozarn,subtype=vellozarn,big_writes,atomic_o_trunc");
    EXPECT_EQ(options(Backend::FsKit, mac), "fsname=vellozarn,volname=Vellozarn,noappledouble,backend=fskit");
    EXPECT_EQ(options(Backend::FuseT, mac), "fsname=vellozarn,volname=Vellozarn,noattrcache");
    EXPECT_EQ(options(Backend::Kext, mac), "fsname=vellozarn,volname=Vellozarn,noappledouble");
    EXPECT_EQ(lin.facts(Backend::Kext).table_bytes, 360u);
    EXPECT_EQ(mac.facts(Backend::FuseT).table_bytes, 360u);
    EXPECT_EQ(mac.facts(Backend::Kext).table_bytes, 464u);
  }
  {
    ScopedEnv set("VELLOZARN_FUSE_OPTIONS", "ro,fsname=x");
    // The variable replaces the defaults as a whole and is not merged with them: neither subtype
    // nor volname is left, whatever the platform.
    EXPECT_EQ(options(Backend::Kext, lin), "ro,fsname=x");
    EXPECT_EQ(options(Backend::FuseT, mac), "ro,fsname=x");
  }
  {
    ScopedEnv empty("VELLOZARN_FUSE_OPTIONS", "");
    // Set but empty counts as given, and yields no options at all; only an unset variable leads to
    // the defaults.
    EXPECT_EQ(options(Backend::Kext, lin), "");
  }
  {
    ScopedEnv not_utf8("VELLOZARN_FUSE_OPTIONS", "ro,\xff");
    // The byte FF can't occur in UTF-8, so the value is ignored as a whole, its readable "ro"
    // included, and the defaults are used.
    EXPECT_EQ(options(Backend::Kext, lin), "fsname=vellozarn,subtype=vellozarn,big_writes,atomic_o_trunc");
  }
  EXPECT_EQ(ArgVector("a=b", lin).strings(), (S{"vellozarn", "-o", "a=b"}));
  // On Linux an empty option string drops "-o" along with its value, since drops_empty_options is
  // set there. The macOS table leaves the flag false, so the next line expects both to stay.
  EXPECT_EQ(ArgVector("", lin).strings(), (S{"vellozarn"}));
  EXPECT_EQ(ArgVector("", mac).strings(), (S{"vellozarn", "-o", ""}));
  ArgVector v("a=b", lin);
  ASSERT_EQ(v.args()->argc, 3);
  EXPECT_STREQ(v.args()->argv[2], "a=b");
  // argv ends with a null pointer that argc does not count, as for main().
  EXPECT_EQ(v.args()->argv[3], nullptr);
  // In libfuse's fuse_args, zero here says that the vector was not allocated by libfuse, so
  // fuse_opt_free_args leaves its memory alone. The strings stay with the ArgVector, which must
  // outlive their use.
  EXPECT_EQ(v.args()->allocated, 0);
}

// Mount failures that need no FUSE at all: the texts of each attempt and how they are joined.
TEST(Backend, MountFailureTexts) {
  using libfuse::mount_with;
  using libfuse::MountRequest;
  testing::TestFolder folder;
  // Builds a request for one platform and probe. It keeps a pointer to the platform, which is
  // valid because both tables last as long as the program, and takes the probe by value, so `none`
  // can be reused.
  auto request = [&](const Platform& p, Backend b, FileProbe probe) {
    MountRequest r;
    r.mount_point = folder.path() / "mnt";
    r.backend = b;
    r.platform = &p;
    r.library_present = std::move(probe);
    return r;
  };
  const Platform& mac = macos_platform();
  const Platform& lin = linux_platform();
  auto none = files({});

  // Auto with no file found has no candidate to try, so the error is the platform's general text
  // and names no library.
  auto m = mount_with(request(lin, Backend::Auto, none));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), lin.no_driver);

  // Named but absent: fails with the not-installed text, FUSE-T on Linux for one.
  auto only_libfuse = files({std::string(lin.facts(Backend::Kext).library)});
  // libfuse is present here, yet the mount must not fall back to it: a named backend is the only
  // one tried.
  m = mount_with(request(lin, Backend::FuseT, only_libfuse));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), not_installed_text(Backend::FuseT, lin));

  // Both macOS libraries "present" but not loadable here: two load failures, joined.
  const std::string macfuse(mac.facts(Backend::FsKit).library), fuse_t(mac.facts(Backend::FuseT).library);
  m = mount_with(request(mac, Backend::Auto, files({macfuse, fuse_t})));
  ASSERT_FALSE(m);
  const std::string& text = m.error();
  const auto join = text.find(" Also tried: ");
  // Checked before use, because the substr below needs a real position.
  ASSERT_NE(join, std::string::npos) << text;
  // The attempts are reported in the order they were made, so the text opens with the FSKit
  // library.
  EXPECT_TRUE(text.starts_with(macfuse + ": ")) << text;
  // The joining text " Also tried: " is 13 characters long, so the second failure starts right
  // after it.
  EXPECT_TRUE(text.substr(join + 13).starts_with(fuse_t + ": ")) << text;
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "mnt"));  // nothing was created
  // Failed attempts must not leave a mount marked as active.
  EXPECT_FALSE(libfuse::mount_active());
}

}  // namespace
}  // namespace vz_vfs_fuse
