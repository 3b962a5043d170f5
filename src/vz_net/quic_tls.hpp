#pragma once
// TLS 1.3 for the QUIC endpoint: raw Ed25519 public keys (RFC 7250) on both sides, mutual
// authentication, ALPN. Both sides prove possession of their key with CertificateVerify; the
// hook here only decides trust: the dialer accepts exactly the key it dialed, the acceptor
// records the key the dialer proved.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "vz/result.hpp"
#include "vz/secret.hpp"
#include "vz_net/transport.hpp"

namespace vz_net::quic {

// What the verification hook of one TLS session knows and learns. The session's pointer is
// the ngtcp2 glue's conn_ref, which must stay the first member.
struct TlsConnRef {
  ngtcp2_crypto_conn_ref ref{};
  bool is_client = false;
  DeviceId expected{};          // dialer: the key it dialed
  std::optional<DeviceId> proven;  // the peer's key once the hook accepted it
};

// This endpoint's key pair as GnuTLS credentials.
class TlsIdentity {
 public:
  static vz::Result<std::unique_ptr<TlsIdentity>, std::string> create(const vz::Secret<32>& seed);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  const DeviceId& public_key() const { return public_; }

  // A client session offering exactly `alpn`, expecting the server key in ref->expected.
  vz::Result<gnutls_session_t, std::string> client_session(TlsConnRef* ref, std::string_view alpn);
  // A server session accepting any of `alpns` (an unknown one fails the handshake) and requiring
  // a client key.
  vz::Result<gnutls_session_t, std::string> server_session(TlsConnRef* ref, const std::vector<std::string>& alpns);

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t prio_ = nullptr;
  DeviceId public_{};
};

// The identifier the handshake settled on; empty if none.
std::string selected_alpn(gnutls_session_t s);

}  // namespace vz_net::quic
