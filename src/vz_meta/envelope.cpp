/*
 * Builds, signs, parses and opens operation envelopes. Sealing encrypts the body with the encoded
 * header as associated data, then passes through the same signing step that plain bodies use
 * directly. Verifying and opening rebuild those bytes from the envelope's own fields, so both
 * sides depend on header() and signed_message giving the same encoding each time.
 */
#include "vz_meta/envelope.hpp"

#include "vz_crypto/contexts.hpp"
#include "vz_crypto/hash.hpp"
#include "vz_crypto/util.hpp"

namespace vz_meta {
namespace {

// Applied before sealing as well as before signing, so the associated data, the signature and the
// stored version agree whatever version the caller's header held.
Header with_current_version(Header h) {
  h.version = kEnvelopeVersion;
  return h;
}

// The signed message: the encoded header immediately followed by the encoded body.
Bytes signed_message(const Header& header, const OpBody& body) {
  Encoder e;
  e.put(header);
  e.put(body);
  return std::move(e).take();
}

}  // namespace

// Values are matched by position, so this list must follow the field order of Header; several
// fields share the type Id32 and a swap would still compile.
Header OpEnvelope::header() const { return Header{version, zarn_id, log, author, seq, prev, hlc}; }

OpEnvelope OpEnvelope::new_encrypted(const Header& header, std::uint32_t epoch, const vz_crypto::Key& log_key,
                                     std::span<const std::uint8_t> plaintext, const vz_crypto::SigningSeed& seed) {
  const Header h = with_current_version(header);
  // Must encode the adjusted header, not the argument: open_body recomputes this from the stored
  // fields, and any difference makes opening fail.
  const Bytes ad = encode_to_vec(h);
  OpBody::Sealed sealed;
  sealed.epoch = epoch;
  sealed.nonce = vz_crypto::random<24>();
  sealed.ct = vz_crypto::aead_seal(log_key, sealed.nonce, ad, plaintext);
  return finish(h, OpBody{std::move(sealed)}, seed);
}

OpEnvelope OpEnvelope::finish(const Header& header, OpBody body, const vz_crypto::SigningSeed& seed) {
  const Header h = with_current_version(header);
  OpEnvelope env{h.version, h.zarn_id, h.log, h.author, h.seq, h.prev, h.hlc, std::move(body), Sig{}};
  // Signs env.body because the parameter `body` has already been moved from.
  env.sig = vz_crypto::sign(seed, signed_message(h, env.body));
  return env;
}

bool OpEnvelope::verify_signature() const {
  return vz_crypto::verify(author, signed_message(header(), body), sig);
}

Id32 OpEnvelope::id() const { return vz_crypto::blake3(to_bytes()); }

Bytes OpEnvelope::to_bytes() const { return encode_to_vec(*this); }

vz::Result<OpEnvelope, MetaError> OpEnvelope::from_bytes(std::span<const std::uint8_t> bytes) {
  // The version comes first and is judged before the rest: another version may lay out the rest
  // differently, and "envelope version" tells the reader more than a decoding failure would.
  Decoder d(bytes);
  auto version_byte = d.u8();
  if (!version_byte) return vz::unexpected(MetaError::malformed("envelope"));
  if (*version_byte != kEnvelopeVersion) return vz::unexpected(MetaError::malformed("envelope version"));
  // Decodes from the start of `bytes` again, since the envelope's encoding includes the version
  // byte just read.
  auto env = decode_from<OpEnvelope>(bytes);
  if (!env) return vz::unexpected(MetaError::malformed("envelope"));
  return std::move(env).value();
}

std::optional<Bytes> OpEnvelope::open_body(const vz_crypto::Key& log_key) const {
  const auto* sealed = body.get_if<OpBody::Sealed>();
  if (sealed == nullptr) return std::nullopt;
  const Bytes ad = encode_to_vec(header());
  auto plain = vz_crypto::aead_open(log_key, sealed->nonce, ad, sealed->ct);
  if (!plain) return std::nullopt;
  return std::move(plain).value();
}

vz_crypto::Key log_key(const LogId& log, const vz_crypto::Key& epoch_key) {
  // Zarn and container logs use separate contexts, so the same epoch key would give different log
  // keys for the two kinds.
  const std::string_view context =
      log.is_zarn() ? vz_crypto::kZarnLogContext.view() : vz_crypto::kContainerLogContext.view();
  return vz_crypto::derive_key(context, epoch_key.span());
}

}  // namespace vz_meta
