/*
 * Checks the two jobs of the error type: giving each variant its kind and display text, and
 * absorbing errors of the store and crypto layers. The first is a table with one row for each
 * kind. The second goes through small functions that fail in a lower layer and pass the failure
 * up, as real callers do with the result macros.
 */
#include "vz_meta/error.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vz/result.hpp"

namespace {

using vz_meta::MetaError;

TEST(MetaError, DisplayTexts) {
  const vz_store::StoreError store = vz_store::StoreError::corrupt("store.json");
  struct Case {
    MetaError error;
    MetaError::Kind kind;
    std::string text;
  };
  // The Storage row builds its expected text from the store error itself, so it pins the prefix
  // alone; the other rows spell out the whole text. A new kind needs a row here.
  const Case cases[] = {
      {MetaError::malformed("envelope"), MetaError::Kind::Malformed, "malformed envelope"},
      {MetaError::invalid_name(), MetaError::Kind::InvalidName, "invalid file name"},
      {MetaError::rejected("bad signature"), MetaError::Kind::Rejected, "envelope rejected: bad signature"},
      {MetaError::forked(), MetaError::Kind::Forked, "this device's log has forked; it can no longer write"},
      {MetaError::catching_up(), MetaError::Kind::CatchingUp,
       "this device is still fetching its own earlier ops from peers"},
      {MetaError::no_key("container"), MetaError::Kind::NoKey, "no key for container"},
      {MetaError::not_allowed("not an admin"), MetaError::Kind::NotAllowed, "not allowed: not an admin"},
      {MetaError::not_found("device"), MetaError::Kind::NotFound, "not found: device"},
      {MetaError(store), MetaError::Kind::Storage, "storage: " + store.to_string()},
      {MetaError(vz_crypto::CryptoError::decrypt()), MetaError::Kind::Crypto, "crypto: decryption failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
  }
  EXPECT_EQ(MetaError(store).storage()->to_string(), store.to_string());
  EXPECT_EQ(MetaError::forked().storage(), nullptr);
}

vz::Result<int, vz_store::StoreError> store_fails() {
  return vz::unexpected(vz_store::StoreError::corrupt("x"));
}
vz::Result<int, vz_crypto::CryptoError> crypto_fails() { return vz::unexpected(vz_crypto::CryptoError::bad_key()); }

vz::Result<int, MetaError> through_store() {
  // On failure the macro returns from this function at once, and the StoreError becomes a
  // MetaError through the implicit constructor. Making that constructor explicit would break this
  // use.
  VZ_TRY_ASSIGN(int v, store_fails());
  return v;
}
vz::Result<int, MetaError> through_crypto() {
  VZ_TRY_ASSIGN(int v, crypto_fails());
  return v;
}

TEST(MetaError, LowerLayerErrorsConvertByThemselves) {
  const auto s = through_store();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), MetaError::Kind::Storage);
  // The wrapped error must arrive whole, not just as a kind, so it is compared with a freshly made
  // equal one.
  EXPECT_EQ(*s.error().storage(), vz_store::StoreError::corrupt("x"));

  const auto c = through_crypto();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), MetaError::Kind::Crypto);
  EXPECT_EQ(*c.error().crypto(), vz_crypto::CryptoError::bad_key());
}

}  // namespace
