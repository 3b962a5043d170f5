// Operation envelopes from arbitrary bytes, as peers send them in Ops messages and log exports hold
// them: decode, identify, verify the signature, open the body and decode the operation in it.
//
// Input: the envelope's bytes. The seeds are envelopes signed with a fixed seed and sealed under log
// keys derived from a fixed epoch key, so inputs near them reach the signature check and the body.
//
// Expectations: a decoded envelope re-encodes to an envelope equal to it, with the same id and the
// same signature verdict; a body that opens decodes (or not) the same way through Meta's own
// container-op reader; an operation that decodes re-encodes to itself.
#include "fuzz.hpp"
#include "samples.hpp"
#include "vz_meta/keyring.hpp"
#include "vz_meta/meta.hpp"

namespace {

using namespace vz_meta;
using vz_fuzz::Bytes;

const vz_crypto::SigningSeed& signing_seed() {
  static const vz_crypto::SigningSeed seed = vz_fuzz::fixed_key(1);
  return seed;
}

const vz_crypto::Key& epoch_key() {
  static const vz_crypto::Key key = vz_fuzz::fixed_key(2);
  return key;
}

template <class Op>
std::optional<Op> decode_op(const Bytes& plain) {
  auto op = decode_from<Op>(plain);
  if (!op) return std::nullopt;
  auto back = decode_from<Op>(encode(*op));
  VZ_FUZZ_CHECK(back.has_value() && *back == *op);
  return std::move(op).value();
}

void check_body(const OpEnvelope& env) {
  std::optional<Bytes> plain = env.open_body(log_key(env.log, epoch_key()));
  const auto* sealed = env.body.get_if<OpBody::Sealed>();
  if (env.log.is_zarn()) {
    if (plain) decode_op<ZarnOp>(*plain);
    return;
  }
  std::optional<FileOp> op;
  if (plain) op = decode_op<FileOp>(*plain);
  // The reader the metadata engine uses, with the fixed key as the only key of the body's epoch.
  KeyRing ring;
  const Id16 container = *env.log.container_id();
  ring.add_container(container, sealed ? sealed->epoch : 0, epoch_key().clone(), true);
  std::optional<FileOp> via_meta = Meta::decode_file_op(ring, container, env);
  VZ_FUZZ_CHECK(via_meta == op);
}

}  // namespace

std::vector<Bytes> vz_fuzz::seeds() {
  std::vector<Bytes> out;
  for (const OpEnvelope& env : samples::envelopes(signing_seed(), epoch_key())) {
    VZ_FUZZ_CHECK(env.verify_signature());
    if (env.body.get_if<OpBody::Sealed>()) VZ_FUZZ_CHECK(env.open_body(log_key(env.log, epoch_key())).has_value());
    out.push_back(env.to_bytes());
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto env = OpEnvelope::from_bytes(vz_fuzz::Input(data, size));
  if (!env) return 0;
  const bool signed_ok = env->verify_signature();
  auto again = OpEnvelope::from_bytes(env->to_bytes());
  VZ_FUZZ_CHECK(again.has_value() && *again == *env);
  VZ_FUZZ_CHECK(again->id() == env->id());
  VZ_FUZZ_CHECK(again->verify_signature() == signed_ok);
  check_body(*env);
  return 0;
}
