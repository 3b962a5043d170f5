/*
 * Pins the context texts that other code hashes or sends, so an edited text fails here instead of
 * producing keys or sealed bytes that no longer match. One test checks widths and uniqueness, the
 * other checks that the byte form and the text form agree.
 */
#include "vz_crypto/contexts.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vz_crypto {
namespace {

TEST(ContextTexts, HaveTheirWidthsAndAreDistinct) {
  // The widths are part of the formats that use the texts.
  EXPECT_EQ(kSealInfoPrefix.size(), 18u);
  EXPECT_EQ(kZarnKeyLabel.size(), 8u);
  EXPECT_EQ(kContainerKeyLabel.size(), 13u);
  EXPECT_EQ(kChunkEncryptionContext.size(), 22u);
  EXPECT_EQ(kChunkNonceContext.size(), 24u);
  EXPECT_EQ(kKeystoreSealAd.size(), 21u);
  EXPECT_EQ(kBuiltinStorePrefix.size(), 25u);

  std::set<std::string> seen;
  for (const auto& c : kContextTexts) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(c.text.size(), c.width);
    // A NUL inside a text would blur formats that end a label with 0x00.
    EXPECT_EQ(c.text.find('\0'), std::string_view::npos);
    EXPECT_TRUE(seen.insert(std::string(c.text)).second) << "duplicate text";
  }
}

TEST(ContextTexts, BytesAreTheText) {
  const auto b = kChunkNonceContext.bytes();
  EXPECT_EQ(std::string(b.begin(), b.end()), std::string(kChunkNonceContext.view()));
}

}  // namespace
}  // namespace vz_crypto
