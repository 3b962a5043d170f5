#pragma once
// The fixed context texts of the system: key-derivation contexts, sealed-key info pieces and
// labels. Each is part of a stored or exchanged format, so a text never changes once released,
// and no two texts are equal (a key derived for one purpose must never serve another).
//
// Adding one: declare it below with its width as the template argument (a literal of any
// other length does not compile), then add one line for it to `kContextTexts`. The
// static_assert at the end and contexts_test.cpp check that all are distinct.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vz_crypto {

// A fixed text of exactly N bytes (no terminating zero is part of it).
template <std::size_t N>
class ContextText {
 public:
  static constexpr std::size_t kWidth = N;

  // Takes a string literal of exactly N characters.
  consteval ContextText(const char (&literal)[N + 1]) : text_{} {  // NOLINT: implicit on purpose
    for (std::size_t i = 0; i < N; ++i) text_[i] = literal[i];
    if (literal[N] != '\0') throw "context text must be a literal of exactly its width";
  }

  static constexpr std::size_t size() { return N; }
  constexpr std::string_view view() const { return std::string_view(text_.data(), N); }
  std::span<const std::uint8_t, N> bytes() const {
    return std::span<const std::uint8_t, N>(reinterpret_cast<const std::uint8_t*>(text_.data()), N);
  }

 private:
  std::array<char, N> text_;
};

// --- Sealed-key info (seal_info) -------------------------------------------------------------
// Prefix shared by every sealed-key info.
inline constexpr ContextText<18> kSealInfoPrefix{"vellozarn key seal"};
// Label of a zarn key sealed to a device.
inline constexpr ContextText<8> kZarnKeyLabel{"zarn key"};
// Label of a container key sealed to a device.
inline constexpr ContextText<13> kContainerKeyLabel{"container key"};

// --- Chunk keys: BLAKE3 derive-key contexts applied to a container key ------------------------
// The XChaCha20-Poly1305 key of the chunks of one container key epoch.
inline constexpr ContextText<22> kChunkEncryptionContext{"vellozarn chunk enc v1"};
// The BLAKE3 keyed-hash key that derives each chunk's nonce from its plaintext.
inline constexpr ContextText<24> kChunkNonceContext{"vellozarn chunk nonce v1"};

// --- Staging journals, removable store databases ----------------------------------------------
// BLAKE3 derive-key context: storage secret -> key of the staging journals.
inline constexpr ContextText<20> kStagingKeyContext{"vellozarn staging v1"};
// Associated data of a staging journal's sealed header.
inline constexpr ContextText<14> kStagingHeaderLabel{"vz staging hdr"};
// BLAKE3 derive-key context: zarn key -> key of a removable store's store.db.
inline constexpr ContextText<21> kStoreDbKeyContext{"vellozarn store db v1"};
// BLAKE3 derive-key context: storage secret -> key of meta.db.
inline constexpr ContextText<20> kMetaDbKeyContext{"vellozarn meta db v1"};

// --- Operation log ------------------------------------------------------------------------------
// BLAKE3 derive-key context: zarn key of an epoch -> key sealing zarn-log operation bodies.
inline constexpr ContextText<23> kZarnLogContext{"vellozarn zarn oplog v1"};
// BLAKE3 derive-key context: container key of an epoch -> key sealing container-log operation bodies.
inline constexpr ContextText<28> kContainerLogContext{"vellozarn container oplog v1"};

// --- Key rotation ------------------------------------------------------------------------------
// Label at the front of the associated data of a previous epoch's key wrapped under the new one.
inline constexpr ContextText<21> kWrapPrevLabel{"vellozarn key wrap v1"};

// --- Passphrase sealing ----------------------------------------------------------------------
// Associated data of every secret sealed under a stretched passphrase (keystore, recovery file).
inline constexpr ContextText<21> kKeystoreSealAd{"vellozarn keystore v1"};

// --- Pairing ----------------------------------------------------------------------------------
// Label at the front of the keyed-hash input of a join proof (invite secret -> proof of knowing it).
inline constexpr ContextText<17> kJoinProofLabel{"vellozarn pair v1"};

// --- Ids ----------------------------------------------------------------------------------------
// Prefix hashed before a device id to give the id of the device's built-in store.
inline constexpr ContextText<25> kBuiltinStorePrefix{"vellozarn built-in store "};

// --- Registry ---------------------------------------------------------------------------------
struct ContextTextEntry {
  std::string_view name;
  std::string_view text;
  std::size_t width;
};

template <std::size_t N>
constexpr ContextTextEntry context_entry(std::string_view name, const ContextText<N>& c) {
  return ContextTextEntry{name, c.view(), N};
}

// Every context text of the system, one line each.
inline constexpr std::array kContextTexts = {
    context_entry("seal info prefix", kSealInfoPrefix),
    context_entry("zarn key label", kZarnKeyLabel),
    context_entry("container key label", kContainerKeyLabel),
    context_entry("chunk encryption context", kChunkEncryptionContext),
    context_entry("chunk nonce context", kChunkNonceContext),
    context_entry("keystore seal associated data", kKeystoreSealAd),
    context_entry("built-in store id prefix", kBuiltinStorePrefix),
    context_entry("join proof label", kJoinProofLabel),
    context_entry("staging key context", kStagingKeyContext),
    context_entry("staging header label", kStagingHeaderLabel),
    context_entry("store.db key context", kStoreDbKeyContext),
    context_entry("meta.db key context", kMetaDbKeyContext),
    context_entry("zarn oplog context", kZarnLogContext),
    context_entry("container oplog context", kContainerLogContext),
    context_entry("previous key wrap label", kWrapPrevLabel),
};

constexpr bool context_texts_distinct() {
  for (std::size_t i = 0; i < kContextTexts.size(); ++i)
    for (std::size_t j = i + 1; j < kContextTexts.size(); ++j)
      if (kContextTexts[i].text == kContextTexts[j].text) return false;
  return true;
}
static_assert(context_texts_distinct(), "two context texts are equal");

}  // namespace vz_crypto
