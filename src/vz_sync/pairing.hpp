#pragma once
// Pairing: how a new device joins a zarn through a device already in it, and the approval list
// through which the user answers joins and other devices' grant requests.
//
// Exchange on one pairing stream (messages in vz_net/messages.hpp):
//   joiner  -> inviter   PairMsg::Join     the joiner's DeviceInfo and its join proof
//   inviter -> joiner    PairMsg::Welcome  the zarn key sealed to the joiner, the genesis envelope
//                     or PairMsg::Reject   the reason, one of the texts below or a SyncError's text
// The inviter refuses at once what it cannot admit and otherwise answers only after its user
// decided (or the approval wait passed).
//
// Refusal texts, sent exactly so:
//   "device id does not match the connection"  the DeviceInfo names another device than the
//                                               key the connection's handshake proved
//   "no invite is open"
//   "the invite has expired"                    (the invite is closed with this answer)
//   "the invite proof is wrong"                 (the third since the invite was made closes it)
//   "the request was not approved"              refused, no answer in time, or the answer lost
//
// Approval ids: joins count from 1; a grant request's id is grant_request_id, in [2^52, 2^53), so
// the two never meet and every id is exact as a JSON number.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vz_crypto/aead.hpp"
#include "vz_meta/identity.hpp"
#include "vz_meta/types.hpp"
#include "vz_net/ticket.hpp"
#include "vz_net/transport.hpp"
#include "vz_sync/error.hpp"
#include "vz_sync/pairing_state.hpp"

namespace vz_sync {

class Node;

// Grant requests older than this are listed as expired (7 days).
inline constexpr std::uint64_t kGrantRequestExpiryMs = 604'800'000;

// How long serve_join waits for the joiner's first frame. An honest joiner sends it at once; a
// peer that opens pairing streams and stays silent does not keep their tasks for longer.
inline constexpr std::chrono::steady_clock::duration kJoinFirstFrameLimit = std::chrono::seconds(60);

// One row of the approval list.
struct Approval {
  // A device asking to join.
  struct Join {
    std::uint64_t id = 0;
    vz_meta::Id32 device{};
    std::string name;
    std::string platform;
    std::string code;
  };
  // A member device asking for access to a container.
  struct Grant {
    std::uint64_t id = 0;
    vz_meta::Id32 device{};
    std::string device_name;
    vz_meta::Id16 container{};
    // Empty when the zarn state does not know the container.
    std::string container_name;
    // More than kGrantRequestExpiryMs passed since the request was made.
    bool expired = false;
  };
  std::variant<Join, Grant> value;

  std::uint64_t id() const;
  // {"id","kind":"join","device","name","platform","code"} or
  // {"id","kind":"grant","device","device_name","container","container_name","expired"}, members in
  // this order, ids as lower-case hex.
  nlohmann::ordered_json serialize() const;
};

// A new invite's ticket (carry it to the new device as Ticket::encode text) and its expiry.
struct NewInvite {
  vz_net::Ticket ticket;
  std::uint64_t expires_ms = 0;
};

// The approval id of `device`'s request for `container`: the first 8 bytes of BLAKE3(container,
// device) big-endian, shifted right by 12, with bit 52 set.
std::uint64_t grant_request_id(const vz_meta::Id16& container, const vz_meta::Id32& device);

// Serves one pairing stream that `remote` (the key its connection's handshake proved) opened to
// this device: reads the Join, checks it against the open invite, lists it for approval, waits
// for the user's answer (at most NodeConfig::invite_ttl_ms), and on approval adds the device and
// answers with the welcome. A first frame that does not arrive within `first_frame_limit`, does
// not decode, or is not a Join ends the stream without an answer.
asio::awaitable<void> serve_join(std::shared_ptr<Node> node, vz_net::DeviceId remote, vz_net::Stream stream,
                                 std::chrono::steady_clock::duration first_frame_limit = kJoinFirstFrameLimit);

// What a joining device takes away from an approved join.
struct JoinOutcome {
  // The encoded genesis envelope of the zarn.
  std::vector<std::uint8_t> genesis;
  // The verification code shown while the join waited.
  std::string code;
  vz_meta::Id32 zarn_id{};
  vz_meta::Id32 inviter{};
  vz_crypto::Key zarn_key;
  std::uint32_t epoch = 0;
};

// The joining side: dials the ticket's inviter on the pairing protocol (after giving the
// transport the ticket's address hints), sends this device's description (`name`, `platform`,
// physical) with the join proof, and waits at most `wait` for the answer. The code it returns is
// verification_code(inviter, this device, its key-exchange key), which the caller shows while
// this runs. Errors:
//   JoinDenied with the inviter's reason, "unexpected reply" (a Join came back), "the inviter
//     sent a genesis op for another zarn", or "timed out waiting for approval";
//   Net when the inviter cannot be reached or the stream fails;
//   Meta when the genesis does not decode or the zarn key does not open.
asio::awaitable<SyncResult<JoinOutcome>> request_join(std::shared_ptr<vz_net::Transport> transport,
                                                      const vz_net::Ticket& ticket,
                                                      const vz_meta::Identity& identity, std::string name,
                                                      std::string platform, std::chrono::steady_clock::duration wait);

}  // namespace vz_sync
