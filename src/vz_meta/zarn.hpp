#pragma once
// The zarn fold: the complete zarn log in, the ZarnState out. Every device folds the same set of
// stored zarn-log operations, in whatever order they arrived, into the same state: the operations
// are sorted by (hlc, author, op id), each is applied only when its author had the right to do it at
// that point, and the fold is repeated until the effect of device removals on earlier operations
// has settled (at most 9 passes). Whether a zarn operation counts is decided here and nowhere else.
//
// Pure computation: no input or output, no clock, no randomness. An operation whose conditions are
// not met is skipped without a trace other than its absence from `applied`.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "vz_meta/ops.hpp"
#include "vz_meta/types.hpp"
#include "vz_meta/zarn_state.hpp"

namespace vz_meta {

// The plain body of a zarn-log operation: the genesis or a zarn key rotation.
struct ZarnItemPlain {
  PlainOp op;
  friend bool operator==(const ZarnItemPlain&, const ZarnItemPlain&) = default;
};
// The decoded ZarnOp of a sealed body.
struct ZarnItemOp {
  ZarnOp op;
  friend bool operator==(const ZarnItemOp&, const ZarnItemOp&) = default;
};
// A sealed body that could not be read (no key of its epoch opens it, or it does not decode).
struct ZarnItemUnopened {
  friend bool operator==(const ZarnItemUnopened&, const ZarnItemUnopened&) = default;
};

// The decoded body of one stored zarn-log operation. A Plain or Op item never changes once made.
struct ZarnItem {
  using Plain = ZarnItemPlain;
  using Op = ZarnItemOp;
  using Unopened = ZarnItemUnopened;
  std::variant<Plain, Op, Unopened> value;
  friend bool operator==(const ZarnItem&, const ZarnItem&) = default;
};

// One zarn-log operation prepared for folding. The item is shared, immutable, with the engine's
// table of decoded items, so building the entries of a refresh copies no operation bodies; a null
// item counts as unopened.
struct ZarnEntry {
  std::shared_ptr<const ZarnItem> item;
  Id32 op_id{};
  Id32 author{};
  // The operation's seq in its author's zarn log.
  std::uint64_t seq = 0;
  Hlc hlc;

  Stamp stamp() const { return Stamp{hlc, author}; }
};

// Per removed device, the highest seq of its zarn-log operations that still count.
using FinalSeqLimits = std::map<Id32, std::uint64_t>;

// The state of zarn `zarn_id` folded from `entries`, given in any order (the engine passes them in
// op-id order); the result does not depend on the order.
ZarnState fold_zarn(const Id32& zarn_id, std::span<const ZarnEntry> entries);

// One pass over `sorted` (ascending by (hlc, author, op id)) from the empty state, skipping the
// operations of each device in `limits` beyond its limit.
ZarnState fold_once(const Id32& zarn_id, std::span<const ZarnEntry> sorted, const FinalSeqLimits& limits);

// Admits a device and, for a physical one, its built-in store (replacing any store of that id).
void add_device(ZarnState& state, const DeviceInfo& info, Role role, const Stamp& stamp);

// Records the removal of `device`: closes its open grants, marks it removed with these final seqs
// (for a log listed twice the later pair wins) and marks its built-in store removed.
void apply_removal(ZarnState& state, const Id32& device, const Stamp& stamp, const FinalSeqs& final_seqs,
                   bool forked);

}  // namespace vz_meta
