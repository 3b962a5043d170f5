// Invite tickets as users paste them, and the socket address hints they carry.
//
// Input: the pasted text, also read as one address hint.
//
// Expectations: a ticket that reads back writes a text that reads back to an equal ticket, and a
// text the strict base32 reader takes is exactly the lower-case writing of its bytes. Every hint
// goes through the address parser the transport uses; one it takes prints back to an address it
// takes again as the same endpoint.
#include <algorithm>
#include <cctype>

#include "fuzz.hpp"
#include "samples.hpp"
#include "vz_net/p2p_transport.hpp"
#include "vz_net/ticket.hpp"

namespace {

using namespace vz_net;
using vz_fuzz::Bytes;

void check_hint(const std::string& hint) {
  auto ep = parse_socket_address(hint);
  if (!ep) return;
  auto again = parse_socket_address(hint_text(*ep));
  VZ_FUZZ_CHECK(again.has_value() && again->port() == ep->port());
  // Only an unspecified address is written differently (as loopback).
  if (!ep->address().is_unspecified()) VZ_FUZZ_CHECK(*again == *ep);
}

void check_base32(std::string_view text) {
  auto bytes = base32_decode(text);
  if (!bytes) return;
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  VZ_FUZZ_CHECK(base32_encode(*bytes) == lower);
}

Ticket sample(std::vector<std::string> hints) {
  Ticket t;
  t.zarn_id = vz_fuzz::samples::id32(1);
  t.inviter = vz_fuzz::samples::id32(2);
  t.secret = InviteSecret(vz_fuzz::fixed_key(3).span().first<kInviteSecretBytes>());
  t.hints = std::move(hints);
  return t;
}

}  // namespace

std::vector<Bytes> vz_fuzz::seeds() {
  std::vector<Bytes> out;
  const std::vector<std::vector<std::string>> hint_sets = {
      {}, {"192.0.2.7:4000"}, {"[2001:db8::1]:4000", "127.0.0.1:1", "[::ffff:10.0.0.1]:65535"}};
  for (const auto& hints : hint_sets) {
    const Ticket t = sample(hints);
    const std::string text = t.encode();
    auto back = Ticket::decode(text);
    VZ_FUZZ_CHECK(back.has_value() && *back == t);
    out.emplace_back(text.begin(), text.end());
  }
  // As pasted: upper case, grouped and broken over lines.
  std::string grouped;
  const std::string text = sample({"192.0.2.7:4000"}).encode();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && i % 4 == 0) grouped += i % 32 == 0 ? "\r\n" : " ";
    grouped += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  }
  out.emplace_back(grouped.begin(), grouped.end());
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vz_fuzz::as_text(vz_fuzz::Input(data, size));
  check_base32(text);
  check_hint(std::string(text));
  auto ticket = Ticket::decode(text);
  if (!ticket) return 0;
  auto again = Ticket::decode(ticket->encode());
  VZ_FUZZ_CHECK(again.has_value() && *again == *ticket);
  for (const std::string& hint : ticket->hints) check_hint(hint);
  return 0;
}
