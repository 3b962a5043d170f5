/*
 * Checks the default data directory, the choice of socket path and the UTF-8 repair against
 * literal results. The first two depend on process environment variables, so the EnvVar objects of
 * a case must be in scope when the call runs. The endpoint cases also exercise component
 * comparison and text repair, since endpoint goes through both.
 */
#include "vz_ipc/paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vz_ipc/env_test_util.hpp"

namespace vz_ipc {
namespace {

using testing::EnvVar;
using Opt = std::optional<std::string>;

TEST(Paths, PlatformDataDir) {
  {
    EnvVar home("HOME", "/home/u");
    EXPECT_EQ(platform_data_dir(), "/home/u/Library/Application Support/Vellozarn");
  }
  {
    EnvVar home("HOME", std::nullopt);
    EXPECT_EQ(platform_data_dir(), "./Library/Application Support/Vellozarn");
  }
  {
    // A set but empty HOME gives an empty base path, so the result lacks the "./" that an unset
    // HOME yields.
    EnvVar home("HOME", "");
    EXPECT_EQ(platform_data_dir(), "Library/Application Support/Vellozarn");
  }
}

TEST(Paths, Endpoint) {
  const std::string def = "/home/u/Library/Application Support/Vellozarn";
  struct Case {
    // An empty Opt stands for an unset variable, while "" is a set one, which endpoint still uses.
    Opt socket, runtime, home;
    std::string data_dir;
    std::string expected;
  };
  // With HOME unset the default starts with ".", which the comparison keeps as a component, so the
  // directory matches with "./" in front and not without it.
  const Case cases[] = {
      {"/s/x.sock", "/run/u", "/home/u", "/anywhere", "/s/x.sock"},
      {"", "/run/u", "/home/u", def, ""},
      {Opt(), "/run/u", "/home/u", def, "/run/u/vellozarn.sock"},
      {Opt(), "/run/u", "/home/u", def + "/", "/run/u/vellozarn.sock"},
      {Opt(), "/run/u", "/home/u", "/home//u/./Library/Application Support//Vellozarn/", "/run/u/vellozarn.sock"},
      {Opt(), "", "/home/u", def, "vellozarn.sock"},
      {Opt(), Opt(), "/home/u", def, def + "/vellozarn.sock"},
      {Opt(), "/run/u", "/home/u", "/data", "/data/vellozarn.sock"},
      {Opt(), "/run/u", "/home/u", "/home/u/Library/Application Support", "/home/u/Library/Application Support/vellozarn.sock"},
      {Opt(), "/run/u", Opt(), "./Library/Application Support/Vellozarn", "/run/u/vellozarn.sock"},
      {Opt(), "/run/u", Opt(), "Library/Application Support/Vellozarn",
       "Library/Application Support/Vellozarn/vellozarn.sock"},
      {"/s/\xff.sock", Opt(), Opt(), "/d", "/s/\xEF\xBF\xBD.sock"},
      {Opt(), Opt(), Opt(), "/d/\xc3", "/d/\xEF\xBF\xBD/vellozarn.sock"},
  };
  for (const Case& c : cases) {
    EnvVar socket("VELLOZARN_SOCKET", c.socket);
    EnvVar runtime("XDG_RUNTIME_DIR", c.runtime);
    EnvVar home("HOME", c.home);
    EXPECT_EQ(endpoint(c.data_dir), c.expected) << c.data_dir;
  }
}

TEST(Paths, LossyUtf8) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // Scanning resumes at the byte that broke a sequence: F4 does not accept 90, so F4 is replaced
  // alone, then 90, 80 and 80 in turn, as none can lead.
  const Case cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xff", r},
      {"a\xC3", "a" + r},
      {"\xE2\x82", r},                       // a cut three-byte sequence is one replacement
      {"\xE2\x82x", r + "x"},
      {"\xED\xA0\x80", r + r + r},           // a surrogate: its second byte cannot follow ED
      {"\xC0\xAF", r + r},                   // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
      {"\x80\x80", r + r},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

}  // namespace
}  // namespace vz_ipc
