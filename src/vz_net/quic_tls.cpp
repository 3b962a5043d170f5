/*
 * Turns one Ed25519 seed into GnuTLS credentials and hands out TLS 1.3 sessions for QUIC built on
 * them. TlsIdentity::create prepares the credentials and the parsed priority list once, and
 * client_session and server_session pass both to new_session, then add their ALPN list. During the
 * handshake GnuTLS calls verify_peer, which finds the connection's TlsConnRef through the session
 * pointer and writes the accepted key into it. The identity and the TlsConnRef therefore have to
 * outlive the sessions that use them.
 */
#include "vz_net/quic_tls.hpp"

#include <algorithm>
#include <cstring>

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "vz_crypto/sign.hpp"

namespace vz_net::quic {

namespace {

// Each "-ALL" empties a default list and the "+" entries refill it, so nothing outside this text
// can be negotiated in those groups. QUIC requires TLS 1.3 and forbids its middlebox compatibility
// mode, hence the version entry and the last flag. The raw key types also need GNUTLS_ENABLE_RAWPK
// on the session, which new_session sets.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:"
    "+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

// The Ed25519 public key that the peer presented, if it is one.
std::optional<DeviceId> peer_key(gnutls_session_t s) {
  // A raw key arrives as a single DER public key structure in place of a certificate chain, so the
  // type is checked before parsing and exactly one entry is accepted.
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return std::nullopt;
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (certs == nullptr || n != 1) return std::nullopt;
  gnutls_pubkey_t pk = nullptr;
  if (gnutls_pubkey_init(&pk) < 0) return std::nullopt;
  std::optional<DeviceId> out;
  gnutls_datum_t x{};
  gnutls_ecc_curve_t curve{};
  // The chain stops at the first failure, so `x` stays null unless the export succeeded. The y
  // argument is null because an Ed25519 key has a single coordinate.
  if (gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
      gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, nullptr, 0) >= 0) {
    if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
      DeviceId k;
      std::memcpy(k.data(), x.data, 32);
      out = k;
    }
  }
  // The export allocates `x.data`, which has to be freed even when the curve or size check turned
  // the key down.
  if (x.data != nullptr) gnutls_free(x.data);
  gnutls_pubkey_deinit(pk);
  return out;
}

// Called by GnuTLS on both sides once the peer's key arrived; non-zero fails the handshake.
int verify_peer(gnutls_session_t s) {
  auto* ref = static_cast<TlsConnRef*>(gnutls_session_get_ptr(s));
  if (ref == nullptr) return -1;
  std::optional<DeviceId> key = peer_key(s);
  if (!key) return -1;
  // Only the dialer has a key to compare with. A server lets any well-formed Ed25519 key through
  // and leaves it in `proven` for its caller to judge.
  if (ref->is_client && *key != ref->expected) return -1;
  ref->proven = *key;
  return 0;
}

vz::Result<gnutls_session_t, std::string> new_session(unsigned flags, gnutls_certificate_credentials_t cred,
                                                      gnutls_priority_t prio, TlsConnRef* ref) {
  gnutls_session_t s = nullptr;
  // QUIC does not use the TLS EndOfEarlyData message, so GnuTLS is told to leave it out.
  int rv = gnutls_init(&s, flags | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return vz::unexpected(gnutls_text(rv));
  const bool server = (flags & GNUTLS_SERVER) != 0;
  // Connects the session to ngtcp2, which takes over the handshake messages and traffic secrets
  // because QUIC carries no TLS records.
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) {
    gnutls_deinit(s);
    return vz::unexpected(std::string("cannot configure the TLS session for QUIC"));
  }
  // GnuTLS keeps a reference to the credentials instead of copying them, so they may be freed only
  // after the session is.
  if ((rv = gnutls_priority_set(s, prio)) < 0 ||
      (rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred)) < 0) {
    gnutls_deinit(s);
    return vz::unexpected(gnutls_text(rv));
  }
  // verify_peer reads this pointer back and fails the handshake if it is null.
  gnutls_session_set_ptr(s, ref);
  return s;
}

}  // namespace

// Builds the identity in steps, and each early return releases what the steps before it made.
// Local handles are freed by hand, while the members of `id` are left to its destructor.
vz::Result<std::unique_ptr<TlsIdentity>, std::string> TlsIdentity::create(const vz::Secret<32>& seed) {
  std::unique_ptr<TlsIdentity> id(new TlsIdentity());
  vz_crypto::SigningSeed s = seed.clone();
  id->public_ = vz_crypto::signing_public(s);

  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  int rv = gnutls_privkey_init(&priv);
  if (rv < 0) return vz::unexpected(gnutls_text(rv));
  // GnuTLS needs the public half too (a missing one crashes it, a wrong one is taken silently),
  // so it is derived separately and checked against the seed.
  gnutls_datum_t x{const_cast<unsigned char*>(id->public_.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), 32};
  // `priv` exists at this point, but `pub` is set only if the chain got as far as
  // gnutls_pubkey_init, so the cleanup tests it first.
  if ((rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) < 0 ||
      (rv = gnutls_privkey_verify_params(priv)) < 0 || (rv = gnutls_pubkey_init(&pub)) < 0 ||
      (rv = gnutls_pubkey_import_privkey(pub, priv, 0, 0)) < 0) {
    if (pub != nullptr) gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return vz::unexpected(gnutls_text(rv));
  }
  gnutls_pcert_st pcert{};
  // Ownership moves only on success: a failure here still frees `pub` directly, and later failures
  // free it through `pcert`.
  rv = gnutls_pcert_import_rawpk(&pcert, pub, 0);  // takes `pub`
  if (rv < 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return vz::unexpected(gnutls_text(rv));
  }
  if ((rv = gnutls_certificate_allocate_credentials(&id->cred_)) < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return vz::unexpected(gnutls_text(rv));
  }
  // The credentials own the certificate and the key from here on.
  if ((rv = gnutls_certificate_set_key(id->cred_, nullptr, 0, &pcert, 1, priv)) < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return vz::unexpected(gnutls_text(rv));
  }
  gnutls_certificate_set_verify_function(id->cred_, verify_peer);
  // Parsed once: parsing the priority text for every connection is measurable.
  if ((rv = gnutls_priority_init(&id->prio_, kPriority, nullptr)) < 0) return vz::unexpected(gnutls_text(rv));
  return id;
}

TlsIdentity::~TlsIdentity() {
  // The null checks matter because create can fail before either member is set.
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
  if (prio_ != nullptr) gnutls_priority_deinit(prio_);
}

vz::Result<gnutls_session_t, std::string> TlsIdentity::client_session(TlsConnRef* ref, std::string_view alpn) {
  auto s = new_session(GNUTLS_CLIENT, cred_, prio_, ref);
  if (!s) return s;
  gnutls_datum_t p{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                   static_cast<unsigned>(alpn.size())};
  // With no flags, a server that picks no protocol does not make GnuTLS fail here; selected_alpn
  // then returns an empty string.
  if (int rv = gnutls_alpn_set_protocols(*s, &p, 1, 0); rv < 0) {
    gnutls_deinit(*s);
    return vz::unexpected(gnutls_text(rv));
  }
  return s;
}

vz::Result<gnutls_session_t, std::string> TlsIdentity::server_session(TlsConnRef* ref,
                                                                     const std::vector<std::string>& alpns) {
  auto s = new_session(GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET, cred_, prio_, ref);
  if (!s) return s;
  std::vector<gnutls_datum_t> ps;
  for (const std::string& a : alpns) {
    ps.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  int rv = gnutls_alpn_set_protocols(*s, ps.data(), static_cast<unsigned>(ps.size()), GNUTLS_ALPN_MANDATORY);
  if (rv < 0) {
    gnutls_deinit(*s);
    return vz::unexpected(gnutls_text(rv));
  }
  // A TLS server does not ask for a client key by default. Without this line a dialer could finish
  // the handshake unnamed and `proven` would stay empty.
  gnutls_certificate_server_set_request(*s, GNUTLS_CERT_REQUIRE);
  return s;
}

std::string selected_alpn(gnutls_session_t s) {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(s, &p) < 0 || p.data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace vz_net::quic
