// Every value of the compact binary encoding, read from arbitrary bytes.
//
// Input: one byte that picks the type (its index in kCases, modulo their number), then the bytes to
// decode. Cases are only ever added at the end, so that stored inputs keep their meaning.
//
// A value that decodes must encode again to no more bytes than it was read from (the writer uses the
// shortest forms; a repeated map key collapses), decode from exactly that encoding back to an equal
// value, and encode again to the same bytes.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "fuzz.hpp"
#include "samples.hpp"
#include "vz_meta/encoding.hpp"
#include "vz_net/ticket.hpp"

namespace {

using namespace vz_meta;
using vz_fuzz::Bytes;
using vz_fuzz::Input;
namespace samples = vz_fuzz::samples;

// Round trip for one type: decode, encode, decode, encode. Input the decoder refuses ends the
// check quietly, because refusal is a correct answer to arbitrary bytes; once a value has been
// read, every later step must succeed.
template <class T>
void check_round_trip(Input in) {
  // Bytes left over after the value are allowed here. position() counts just the bytes the value
  // was read from, and that count, not the input's size, is the bound for the new encoding.
  Decoder d(in);
  auto value = d.get<T>();
  if (!value) return;
  const Bytes enc = encode_to_vec(*value);
  VZ_FUZZ_CHECK(enc.size() <= d.position());
  Decoder again(enc);
  auto back = again.get<T>();
  VZ_FUZZ_CHECK(back.has_value());
  // Equality alone would miss an encoder that writes surplus bytes after the value, so the second
  // decoder must also have used up everything.
  VZ_FUZZ_CHECK(again.at_end());
  VZ_FUZZ_CHECK(*back == *value);
  // Catches a difference that operator== does not see: two values may compare equal and still be
  // written differently.
  VZ_FUZZ_CHECK(encode_to_vec(*back) == enc);
}

// A large file's reference list, read as the joined plaintexts of its pieces: the list must cut into
// pieces that read back to the same list.
void check_ref_list(Input in) {
  // The reference list has its own reader and is written as pieces, so it cannot go through
  // check_round_trip.
  auto refs = decode_ref_list(in);
  if (!refs) return;
  Bytes joined;
  // Order matters, since the pieces are joined as they come and the result is compared as a list.
  // An empty list must survive too: whatever its pieces join to has to read back as an empty list.
  for (const Bytes& piece : ref_list_pieces(*refs)) joined.insert(joined.end(), piece.begin(), piece.end());
  auto back = decode_ref_list(joined);
  VZ_FUZZ_CHECK(back.has_value() && *back == *refs);
}

// One row of the table: how to test bytes as this type, and how to make its first inputs. Both are
// plain function pointers, so a lambda used here must capture nothing.
struct Case {
  void (*check)(Input);
  std::vector<Bytes> (*seeds)();
};

// Encodes the sample values of one type and reads each encoding back at once, so a sample that
// does not survive stops the process while seeds are being made, before any input runs.
template <class T>
std::vector<Bytes> encodings_of(const std::vector<T>& values) {
  std::vector<Bytes> out;
  // For std::vector<bool> the elements are proxies, not bools; the const reference to T binds to a
  // converted temporary, so the same loop serves that case as well.
  for (const T& v : values) {
    out.push_back(encode_to_vec(v));
    auto back = decode_from<T>(out.back());
    VZ_FUZZ_CHECK(back.has_value() && *back == v);
  }
  return out;
}

// Samples is a template argument, not a function argument, because the seeds lambda must become a
// plain function pointer. A value passed at run time would have to be captured, and a capturing
// lambda has no such conversion.
template <class T, auto Samples>
Case make_case() {
  return Case{&check_round_trip<T>, [] { return encodings_of<T>(Samples()); }};
}

using U64Map = std::map<LogId, std::uint64_t>;
using TextMap = std::map<std::string, Bytes>;
using OptOpt = std::optional<std::optional<std::uint32_t>>;

// The table is built on the first call and shared by seeds() and the fuzz entry point, so both
// number the cases alike. Building it stores function pointers only; samples are made when a row's
// seeds function is called.
const std::vector<Case>& cases() {
  // A row's position is its selector byte. Inserting, removing or reordering rows would make
  // stored inputs decode as another type.
  static const std::vector<Case> kCases = {
      make_case<std::uint8_t, [] { return std::vector<std::uint8_t>{0, 255}; }>(),
      make_case<bool, [] { return std::vector<bool>{false, true}; }>(),
      make_case<std::uint16_t, [] { return std::vector<std::uint16_t>{0, 127, 128, 65535}; }>(),
      make_case<std::uint32_t, [] { return std::vector<std::uint32_t>{0, 300, 0xFFFFFFFF}; }>(),
      make_case<std::uint64_t, [] { return std::vector<std::uint64_t>{0, 1ull << 35, ~0ull}; }>(),
      make_case<std::int64_t, [] {
        return std::vector<std::int64_t>{0, -1, 64, std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max()};
      }>(),
      make_case<std::string, [] { return std::vector<std::string>{"", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}; }>(),
      make_case<Bytes, [] { return std::vector<Bytes>{{}, {0, 0x80, 0xFF}}; }>(),
      make_case<Hlc, [] { return std::vector<Hlc>{Hlc(), Hlc::from_ms(1'700'000'000'000), Hlc(~0ull)}; }>(),
      make_case<Stamp, [] { return std::vector<Stamp>{Stamp{Hlc(5), samples::id32(1)}}; }>(),
      make_case<LogId, [] { return std::vector<LogId>{LogId::zarn(), LogId::container(samples::id16(1))}; }>(),
      make_case<Role, [] { return std::vector<Role>{Role::Admin, Role::Member}; }>(),
      make_case<Mode, [] { return std::vector<Mode>{Mode::Pinned, Mode::Online, Mode::None}; }>(),
      make_case<HistoryPolicy, [] { return std::vector<HistoryPolicy>{{}, {3, 400}}; }>(),
      make_case<StoreHistory, [] { return samples::each_alternative<StoreHistory>(); }>(),
      make_case<CommitMode, [] { return samples::each_alternative<CommitMode>(); }>(),
      make_case<DeviceInfo, [] { return std::vector<DeviceInfo>{samples::device(1), samples::device(2)}; }>(),
      Case{&check_ref_list,
           [] {
             // Three equal references, so the seed also covers repeats: the list has to keep its
             // length and must not merge duplicates.
             std::vector<ChunkRef> refs(3, ChunkRef{samples::id32(1), 65'536, 1});
             Bytes joined;
             for (const Bytes& piece : ref_list_pieces(refs)) joined.insert(joined.end(), piece.begin(), piece.end());
             return std::vector<Bytes>{joined};
           }},
      make_case<Content, [] { return samples::each_alternative<Content>(); }>(),
      make_case<EntryKind, [] { return samples::each_alternative<EntryKind>(); }>(),
      make_case<Entry, [] { return std::vector<Entry>{Entry{}, samples::entry()}; }>(),
      make_case<ZarnOp, [] { return samples::zarn_ops(); }>(),
      make_case<FileOp, [] { return samples::file_ops(); }>(),
      make_case<PlainOp, [] { return samples::plain_ops(); }>(),
      make_case<Header, [] { return std::vector<Header>{Header{}}; }>(),
      make_case<OpBody, [] { return samples::each_alternative<OpBody>(); }>(),
      make_case<OpEnvelope, [] { return std::vector<OpEnvelope>{OpEnvelope{}}; }>(),
      make_case<ContainerOptions, [] { return std::vector<ContainerOptions>{ContainerOptions::created("a")}; }>(),
      make_case<StoreContainerSettings, [] { return std::vector<StoreContainerSettings>{{}}; }>(),
      make_case<StoreKind, [] { return samples::each_alternative<StoreKind>(); }>(),
      make_case<GrantInterval, [] {
        return std::vector<GrantInterval>{{Stamp{Hlc(1), samples::id32(1)}, Stamp{Hlc(2), samples::id32(2)}}};
      }>(),
      make_case<ReplicaState, [] { return std::vector<ReplicaState>{samples::replica()}; }>(),
      make_case<SignedReplicaState, [] { return std::vector<SignedReplicaState>{{samples::replica(), {}}}; }>(),
      make_case<vz_net::SyncMsg, [] { return samples::sync_msgs(); }>(),
      make_case<vz_net::PairMsg, [] { return samples::pair_msgs(); }>(),
      make_case<vz_net::ChunkGet, [] {
        return std::vector<vz_net::ChunkGet>{{samples::id16(1), {samples::id32(1), samples::id32(2)}}};
      }>(),
      make_case<vz_net::ChunkReply, [] { return samples::each_alternative<vz_net::ChunkReply>(); }>(),
      Case{&check_round_trip<vz_net::Ticket>,
           [] {
             // This seed is encoded directly, without the read-back that encodings_of does; the
             // ticket is checked when the seed runs through check_round_trip.
             vz_net::Ticket t;
             t.zarn_id = samples::id32(1);
             t.inviter = samples::id32(2);
             t.hints = {"192.0.2.7:4000", "[2001:db8::1]:4000"};
             return std::vector<Bytes>{encode_to_vec(t)};
           }},
      make_case<U64Map, [] { return std::vector<U64Map>{{{LogId::zarn(), 1}, {LogId::container(samples::id16(1)), 2}}}; }>(),
      make_case<TextMap, [] { return std::vector<TextMap>{{{"a", {1}}, {"b", {}}}}; }>(),
      make_case<OptOpt, [] { return std::vector<OptOpt>{OptOpt(), OptOpt(std::optional<std::uint32_t>()), OptOpt(9u)}; }>(),
  };
  return kCases;
}

}  // namespace

std::vector<Bytes> vz_fuzz::seeds() {
  std::vector<Bytes> out;
  const auto& all = cases();
  // The index is written as one byte, so the table must not grow past 256 rows: row 256 would be
  // tagged 0 and its seeds would run as the first type. Below that, the modulo in the entry point
  // leaves a seed's index unchanged.
  for (std::size_t i = 0; i < all.size(); ++i)
    for (const Bytes& enc : all[i].seeds()) out.push_back(tagged(static_cast<std::uint8_t>(i), enc));
  return out;
}

// An empty input has no selector byte to read and is skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& all = cases();
  // With the present 41 rows, a first byte of 17 or 58 picks the reference list, as 58 % 41 = 17.
  // A one-byte input is valid and tests the chosen decoder on empty data.
  all[data[0] % all.size()].check(Input(data + 1, size - 1));
  return 0;
}
