/*
 * Checks both text forms of the error type against a table with one row for each kind, then checks
 * equality.
 */
#include "vz_crypto/error.hpp"

#include <gtest/gtest.h>

namespace vz_crypto {
namespace {

TEST(CryptoError, DisplayAndDebugTexts) {
  // The message of a system error depends on the platform, so the table builds its expected text
  // from the same code's message().
  const std::error_code enoent(ENOENT, std::generic_category());
  struct Case {
    CryptoError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {CryptoError::decrypt(), "decryption failed", "Decrypt"},
      {CryptoError::bad_passphrase(), "wrong passphrase or corrupt keystore", "BadPassphrase"},
      {CryptoError::bad_key(), "invalid key material", "BadKey"},
      {CryptoError::malformed("nonce length"), "malformed input: nonce length", "Malformed(\"nonce length\")"},
      {CryptoError::chunk_hash(), "chunk hash mismatch", "ChunkHash"},
      {CryptoError::weak_passphrase("recovery passphrase needs at least 12 characters"),
       "passphrase too weak: recovery passphrase needs at least 12 characters",
       "WeakPassphrase(\"recovery passphrase needs at least 12 characters\")"},
      {CryptoError::io(enoent), "io: " + enoent.message(), "Io(" + enoent.message() + ")"},
      {CryptoError::kdf("Salt is too short"), "kdf: Salt is too short", "Kdf(\"Salt is too short\")"},
  };
  // A failing row shows the differing strings, and those name the kind.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Equality covers the carried text as well as the kind: the same text compares equal, and two
  // Malformed errors with different texts do not.
  EXPECT_EQ(CryptoError::malformed("sealed key too short"), CryptoError::malformed("sealed key too short"));
  EXPECT_FALSE(CryptoError::malformed("sealed key too short") == CryptoError::malformed("sealed blob too short"));
}

}  // namespace
}  // namespace vz_crypto
