#include "vz_meta/names.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vz_meta/container_fold_names.hpp"

namespace {

using vz_meta::fold_name;
using vz_meta::normalise_name;

TEST(NormaliseName, RefusesNamesThatCannotBeStored) {
  const std::string refused[] = {
      "", ".", "..", "a/b", "/", std::string("a\0b", 3), std::string(256, 'x'),
      "\xFF\xFE",          // not UTF-8
      "\xED\xA0\x80",      // an encoded surrogate
  };
  for (const std::string& name : refused) {
    const auto r = normalise_name(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), vz_meta::MetaError::invalid_name());
  }
}

TEST(NormaliseName, ReturnsTheComposedFormAndMeasuresIt) {
  const std::string decomposed_e = "e\xCC\x81";  // e + U+0301, 3 bytes
  const std::string composed_e = "\xC3\xA9";     // U+00E9, 2 bytes
  std::string long_decomposed;
  std::string long_composed;
  for (int i = 0; i < 85; ++i) {
    long_decomposed += decomposed_e;
    long_composed += composed_e;
  }
  long_decomposed += "a";  // 256 bytes as given, 171 once composed
  long_composed += "a";
  ASSERT_EQ(long_decomposed.size(), 256u);

  const std::string too_long = std::string(254, 'x') + decomposed_e;  // 257 given, 256 composed
  const std::string fits = std::string(253, 'x') + decomposed_e;  // 256 given, 255 composed: accepted

  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"...", "..."},
      {".profile", ".profile"},
      {std::string(255, 'a'), std::string(255, 'a')},
      {long_decomposed, long_composed},
      {fits, std::string(253, 'x') + composed_e},
      {"\xEF\xBC\xA1", "\xEF\xBC\xA1"},  // U+FF21 fullwidth A: no compatibility mapping
      {"\xEF\xAC\x81", "\xEF\xAC\x81"},  // U+FB01 ligature fi
      {".\xCC\x81", ".\xCC\x81"},        // a full stop with a mark is not "."
  };
  for (const Case& c : cases) {
    const auto r = normalise_name(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.out);
  }
  EXPECT_FALSE(normalise_name(too_long).has_value());
}

TEST(FoldName, StripsMarksThenLowerCasesTheName) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"\xC3\x89" "clair", "eclair"},     // É -> e
      {"\xC3\x85", "a"},                  // Å -> a
      {"\xC4\xB0", "i"},                  // İ: I + combining dot, the dot goes
      {"\xC3\x9F", "\xC3\x9F"},           // ß stays (lower-casing, not case folding)
      {"\xE1\xBA\x9E", "\xC3\x9F"},       // ẞ -> ß
      {"\xE3\x81\x8C", "\xE3\x81\x8B"},   // が -> か
      {"\xED\x95\x9C", "\xED\x95\x9C"},   // a Hangul syllable folds to itself
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},   // fullwidth A -> fullwidth a, no compatibility mapping
      {"Mixed Case.TXT", "mixed case.txt"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος
      {"", ""},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},  // not UTF-8: U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(fold_name(c.in), c.out) << c.in;
}

// A received operation may carry a name no device can author. Beyond kMaxNameBytes every name
// folds to U+FFFD alone, so folding never works on more than that: a run of a million combining
// marks costs nothing. Up to the bound names fold as usual.
TEST(FoldName, NameBeyondTheAuthorableLengthFoldsAsInvalid) {
  std::string marks = "a";
  while (marks.size() < (1u << 20)) marks += "\xCC\x81";  // U+0301, two bytes each
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(fold_name(marks), replacement);
  EXPECT_EQ(fold_name(std::string(1u << 20, 'A')), replacement);
  EXPECT_EQ(fold_name(std::string(vz_meta::kMaxNameBytes + 1, 'A')), replacement);
  EXPECT_EQ(fold_name(std::string(vz_meta::kMaxNameBytes, 'A')), std::string(vz_meta::kMaxNameBytes, 'a'));
  // 85 Greek capitals (170 bytes) and a capital sigma: within the bound, the final sigma holds.
  std::string greek;
  for (int i = 0; i < 85; ++i) greek += "\xCE\x91";
  greek += "\xCE\xA3";
  std::string folded;
  for (int i = 0; i < 85; ++i) folded += "\xCE\xB1";
  folded += "\xCF\x82";
  EXPECT_EQ(fold_name(greek), folded);
}

// The stored folded name and the container fold's lower-case index key lower-case alike, the
// final sigma in context; only the folded name drops accents.
TEST(FoldName, LowerCasesAsTheIndexKeyDoes) {
  struct Case {
    const char* in;
    const char* folded;
    const char* lowered;
  };
  const Case cases[] = {
      // ΟΔΟΣ: final sigma at the end.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      // ΟΔΟΣ ΣΟΦΙΑΣ: final before the blank and at the end, non-final at the start of a word.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91\xCE\xA3",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xCF\x82",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xCF\x82"},
      // ΟΔΟΣ.txt: a letter follows the full stop, so the sigma is not final.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3.txt", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83.txt",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83.txt"},
      // A lone capital sigma has no letter before it.
      {"\xCE\xA3", "\xCF\x83", "\xCF\x83"},
      // ΌΣΟΣ with accents: the accent goes only from the folded name; the sigmas are the same.
      {"\xCE\x8C\xCE\xA3\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x83\xCE\xBF\xCF\x82", "\xCF\x8C\xCF\x83\xCE\xBF\xCF\x82"},
      {"\xC3\x89t\xC3\xA9", "ete", "\xC3\xA9t\xC3\xA9"},
      {"\xC4\xB0", "i", "i\xCC\x87"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fold_name(c.in), c.folded) << c.in;
    EXPECT_EQ(vz_meta::lower_case_name(c.in), c.lowered) << c.in;
  }
}

}  // namespace
