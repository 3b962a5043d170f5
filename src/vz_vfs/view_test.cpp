/*
 * Checks the name rules with tables of inputs and expected results, run against three fixed rule
 * sets: ignoring case, exact, and ignoring case with character mapping. Running one table through
 * several sets shows that each flag changes only its own part of the result. The special-name
 * predicates take no rules and are checked side by side, so that a name matched by one is also
 * seen to pass or fail the others.
 */
#include "vz_vfs/view.hpp"

#include <gtest/gtest.h>

namespace vz_vfs {
namespace {

const ViewRules kDrive{true, false};  // the daemon's rules
const ViewRules kExact{false, false};
const ViewRules kMapped{true, true};

TEST(ViewRules, PresentNumbersNamesEqualIgnoringCase) {
  using Names = std::vector<std::string>;
  const struct {
    Names stored, shown;
  } cases[] = {
      {{"Readme", "README", "readme"}, {"Readme", "README (case 2)", "readme (case 3)"}},
      {{"notes.txt", "NOTES.TXT"}, {"notes.txt", "NOTES (case 2).TXT"}},
      {{".profile", ".PROFILE"}, {".profile", ".PROFILE (case 2)"}},
      {{"a.b.c", "A.B.C"}, {"a.b.c", "A.B (case 2).C"}},
      {{"Ärger", "ärger", "x"}, {"Ärger", "ärger (case 2)", "x"}},
      // A sharp s is not two letters s: no clash.
      {{"straße", "STRASSE"}, {"straße", "STRASSE"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kDrive.present(c.stored), c.shown) << c.stored.front();
    // Without case_insensitive nothing is counted, and with map_chars off encoding is a plain
    // copy, so the list comes back as it went in.
    EXPECT_EQ(kExact.present(c.stored), c.stored) << c.stored.front();
  }
}

TEST(ViewRules, SameName) {
  EXPECT_TRUE(kDrive.same_name("Photo", "PHOTO"));
  EXPECT_FALSE(kExact.same_name("Photo", "PHOTO"));
  EXPECT_TRUE(kExact.same_name("Photo", "Photo"));
  EXPECT_FALSE(kDrive.same_name("straße", "STRASSE"));
  // The capital sigma ends the word, where the full Unicode mapping gives the final form of the
  // small letter. Mapping each letter without its context would give the other form.
  EXPECT_TRUE(kDrive.same_name("ΟΔΟΣ", "οδος"));
}

TEST(ViewRules, CharacterMapping) {
  const std::string colon = "\xEF\x80\xBA";        // U+F03A
  const std::string space = "\xEF\x80\xA0";        // U+F020
  const std::string dot = "\xEF\x80\xAE";          // U+F02E
  const std::string control = "\xEF\x80\x81";      // U+F001
  const struct {
    std::string stored, presented;
  } cases[] = {
      {"a:b", "a" + colon + "b"},
      {"end ", "end" + space},
      {"two..", "two." + dot},  // only the last character
      {std::string("c\x01") + "d", "c" + control + "d"},
      {"q?*<>|\\\"", "q\xEF\x80\xBF\xEF\x80\xAA\xEF\x80\xBC\xEF\x80\xBE\xEF\x81\xBC\xEF\x81\x9C\xEF\x80\xA2"},
      {"a/b\x7F", "a/b\x7F"},  // slash and DEL unchanged
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kMapped.encode(c.stored), c.presented) << c.stored;
    // The round trip holds for these rows because no stored name already contains a character of
    // the private-use range; the cases after the loop show what happens when one does.
    EXPECT_EQ(kMapped.decode(c.presented), c.stored) << c.stored;
    EXPECT_EQ(kDrive.encode(c.stored), c.stored);
    // With map_chars off, decode must leave private-use characters alone too, or names stored with
    // them would change.
    EXPECT_EQ(kDrive.decode(c.presented), c.presented);
  }
  // A stored U+F03A is shown unchanged but decodes to a colon; U+F041 decodes to A.
  EXPECT_EQ(kMapped.encode("x" + colon), "x" + colon);
  // EF 80 BA decodes as (0 << 6) | 0x3A, the colon, so encode followed by decode does not give
  // this name back.
  EXPECT_EQ(kMapped.decode("x" + colon), "x:");
  EXPECT_EQ(kMapped.decode("\xEF\x81\x81"), "A");
  // A cut-off private-use sequence stays as it is.
  EXPECT_EQ(kMapped.decode("a\xEF\x80"), "a\xEF\x80");
}

TEST(Names, SpecialNames) {
  const struct {
    const char* name;
    bool refused, hidden, entry;
  } cases[] = {
      {".Trashes", true, false, true},
      {".fseventsd", true, false, true},
      {".Spotlight-V100", true, false, true},
      {".trashes", false, false, true},
      {".Trashes2", false, false, true},
      {".nfs.0001", false, true, true},
      {".nfs.", false, true, true},
      {".nfs", false, false, true},
      {".fuse_hidden0000000100000001", false, true, true},
      {".fuse_hidden", false, true, true},
      {"", false, false, false},
      {".", false, false, false},
      {"..", false, false, false},
      {"a/b", false, false, false},
      {"...", false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_refused(c.name), c.refused) << c.name;
    EXPECT_EQ(is_hidden_name(c.name), c.hidden) << c.name;
    EXPECT_EQ(is_entry_name(c.name), c.entry) << c.name;
  }
  // The length is given because a string built from the bare literal would end at the NUL and be
  // the valid name "a".
  EXPECT_FALSE(is_entry_name(std::string("a\0b", 3)));
  // The limit counts bytes, and 255 is the longest length accepted.
  EXPECT_TRUE(is_entry_name(std::string(255, 'x')));
  EXPECT_FALSE(is_entry_name(std::string(256, 'x')));
}

}  // namespace
}  // namespace vz_vfs
