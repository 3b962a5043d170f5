// The receiving end of the three peer protocols: frames read from a byte stream, each decoded as a
// message of the stream's protocol, until the stream ends or a frame is refused.
//
// Input: one byte that picks the protocol (0 sync, 1 pairing, 2 chunk requests, 3 chunk replies,
// modulo 4), then the bytes that arrive on the stream. In chunk replies a Found frame is followed by
// the chunk's raw bytes, read as the requester reads them.
//
// Expectations: no read asks for more than kReadPieceBytes; every message taken from a frame is sent
// again as one frame, and that frame reads back as an equal message. The envelopes of an Ops message and the genesis of a Welcome go through
// the envelope decoder, a replica record through its signature check, a join through the proof
// check and the verification code.
#include <algorithm>
#include <type_traits>

#include <asio/io_context.hpp>

#include "fuzz.hpp"
#include "samples.hpp"
#include "vz/rt/task.hpp"
#include "vz_net/messages.hpp"
#include "vz_net/ticket.hpp"

namespace {

using namespace vz_net;
using vz_fuzz::Bytes;
using vz_fuzz::Input;

// A stream that delivers the input, then ends. No read may ask for more than kReadPieceBytes: a
// length the peer announces must not cost memory before its bytes arrive.
class InputReader final : public ByteReader {
 public:
  explicit InputReader(Input in) : in_(in) {}
  asio::awaitable<std::error_code> read_exact(std::span<std::uint8_t> out) override {
    VZ_FUZZ_CHECK(out.size() <= kReadPieceBytes);
    if (out.size() > in_.size() - pos_) {
      pos_ = in_.size();
      co_return make_error_code(StreamErrc::unexpected_eof);
    }
    std::copy_n(in_.data() + pos_, out.size(), out.data());
    pos_ += out.size();
    co_return std::error_code();
  }

 private:
  Input in_;
  std::size_t pos_ = 0;
};

// A stream that keeps what is written to it.
class KeepingWriter final : public ByteWriter {
 public:
  asio::awaitable<std::error_code> write_all(std::vector<std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    co_return std::error_code();
  }
  asio::awaitable<std::error_code> flush() override { co_return std::error_code(); }
  asio::awaitable<std::error_code> shutdown() override { co_return std::error_code(); }
  Bytes bytes;
};

void check_contents(const SyncMsg& msg) {
  if (const auto* ops = msg.get_if<SyncMsg::Ops>()) {
    for (const Bytes& env : ops->envelopes) {
      auto decoded = vz_meta::OpEnvelope::from_bytes(env);
      if (decoded) static_cast<void>(decoded->verify_signature());
    }
  } else if (const auto* rep = msg.get_if<SyncMsg::Replica>()) {
    static_cast<void>(rep->state.verify());
  }
}

void check_contents(const PairMsg& msg) {
  if (const auto* join = msg.get_if<PairMsg::Join>()) {
    const vz_meta::Id32 inviter = vz_fuzz::samples::id32(1);
    const std::string code = verification_code(inviter, join->info.id, join->info.kx_pk);
    VZ_FUZZ_CHECK(code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }));
    static_cast<void>(join_proof_matches(vz_fuzz::samples::id32(2), join->proof));
  } else if (const auto* welcome = msg.get_if<PairMsg::Welcome>()) {
    auto genesis = vz_meta::OpEnvelope::from_bytes(welcome->genesis);
    if (genesis) static_cast<void>(genesis->verify_signature());
  }
}

void check_contents(const ChunkGet&) {}
void check_contents(const ChunkReply&) {}

template <class M>
asio::awaitable<void> check_resend(const M& msg) {
  KeepingWriter out;
  auto sent = co_await send_message(out, msg);
  VZ_FUZZ_CHECK(sent.has_value());
  InputReader in(out.bytes);
  auto back = co_await recv_message<M>(in);
  VZ_FUZZ_CHECK(back.has_value() && *back == msg);
}

template <class M>
asio::awaitable<void> receive_all(Input input) {
  InputReader in(input);
  for (;;) {
    auto msg = co_await recv_message<M>(in);
    if (!msg) co_return;
    check_contents(*msg);
    co_await check_resend(*msg);
    if constexpr (std::is_same_v<M, ChunkReply>) {
      if (const auto* found = msg->template get_if<ChunkReply::Found>()) {
        auto raw = co_await read_raw(in, found->len);
        if (!raw) co_return;
        VZ_FUZZ_CHECK(raw->size() == found->len);
      }
    }
  }
}

void run(asio::awaitable<void> body) {
  static asio::io_context io;
  io.restart();
  auto task = vz::spawn(io.get_executor(), "wire fuzz", std::move(body));
  io.run();
  VZ_FUZZ_CHECK(task.is_finished());
}

template <class M>
Bytes frames(const std::vector<M>& msgs, const std::vector<Bytes>& raw_after = {}) {
  Bytes out;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    auto payload = FrameCodec<M>::encode(msgs[i]);
    VZ_FUZZ_CHECK(payload.has_value());
    const auto n = static_cast<std::uint32_t>(payload->size());
    const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), len, len + 4);
    out.insert(out.end(), payload->begin(), payload->end());
    if (i < raw_after.size()) out.insert(out.end(), raw_after[i].begin(), raw_after[i].end());
  }
  return out;
}

}  // namespace

std::vector<Bytes> vz_fuzz::seeds() {
  namespace samples = vz_fuzz::samples;
  std::vector<Bytes> out;
  for (const SyncMsg& m : samples::sync_msgs()) out.push_back(tagged(0, frames<SyncMsg>({m})));
  out.push_back(tagged(0, frames(samples::sync_msgs())));
  std::vector<Bytes> envelopes;
  for (const auto& env : samples::envelopes(fixed_key(1), fixed_key(2))) envelopes.push_back(env.to_bytes());
  envelopes.resize(3);
  out.push_back(tagged(0, frames<SyncMsg>({SyncMsg{SyncMsg::Ops{vz_meta::LogId::zarn(), envelopes}}})));
  for (const PairMsg& m : samples::pair_msgs()) out.push_back(tagged(1, frames<PairMsg>({m})));
  out.push_back(tagged(2, frames<ChunkGet>({ChunkGet{samples::id16(1), {samples::id32(1), samples::id32(2)}}})));
  const std::vector<ChunkReply> replies = {ChunkReply{ChunkReply::Found{5}}, ChunkReply{ChunkReply::NotHere{}},
                                           ChunkReply{ChunkReply::Found{0}}};
  out.push_back(tagged(3, frames(replies, {Bytes{1, 2, 3, 4, 5}})));
  out.push_back(tagged(3, frames<ChunkReply>({ChunkReply{ChunkReply::Refused{}}})));
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Input stream(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: run(receive_all<SyncMsg>(stream)); break;
    case 1: run(receive_all<PairMsg>(stream)); break;
    case 2: run(receive_all<ChunkGet>(stream)); break;
    default: run(receive_all<ChunkReply>(stream)); break;
  }
  return 0;
}
