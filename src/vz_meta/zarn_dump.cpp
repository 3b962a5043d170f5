// The text dump of a zarn state: one line per entry, fields in declaration order, every map in key
// order, ids in full lower-case hex, texts quoted with escapes (so a name holding a quote, a line
// break or a control character cannot run into the next field). Absent optional values print as
// "-". The text is only ever compared with dumps made by the same program.
#include <cstdio>
#include <span>

#include "vz/hex.hpp"
#include "vz_meta/zarn_state.hpp"

namespace vz_meta {

namespace {

// Builds the text of one dump by appending fields. The methods return the object so that a line
// reads as one chain, and every field passes through sep(), which puts a single space between
// fields but none at the start of a line. A chain has to end in line(), or the next entry would
// continue on the same line.
class Dump {
 public:
  Dump& word(std::string_view w) {
    sep();
    out_ += w;
    return *this;
  }
  Dump& num(std::uint64_t v) { return word(std::to_string(v)); }
  Dump& flag(bool v) { return word(v ? "true" : "false"); }
  template <std::size_t N>
  Dump& id(const std::array<std::uint8_t, N>& v) {
    return word(vz::to_hex(std::span<const std::uint8_t>(v)));
  }
  Dump& bytes(std::span<const std::uint8_t> v) { return word(vz::to_hex(v)); }
  Dump& text(std::string_view t);
  Dump& stamp(const Stamp& s) {
    num(s.hlc.value());
    return id(s.author);
  }
  // The callback writes the value through the same Dump, which it captures itself; its return
  // value is ignored. An absent value still takes up a field, so the fields after it keep their
  // place.
  template <class T, class F>
  Dump& opt(const std::optional<T>& v, F&& f) {
    if (!v) return word("-");
    f(*v);
    return *this;
  }
  Dump& opt_num(const std::optional<std::uint64_t>& v) {
    return opt(v, [&](std::uint64_t n) { num(n); });
  }
  Dump& opt_num(const std::optional<std::uint32_t>& v) {
    return opt(v, [&](std::uint32_t n) { num(n); });
  }
  Dump& mode(Mode m) { return word(mode_name(m)); }
  Dump& history(const HistoryPolicy& h) {
    word("history");
    opt_num(h.max_versions);
    return opt_num(h.max_age_days);
  }
  Dump& store_history(const StoreHistory& h) {
    // A custom policy prints as "custom history 5 -" when it has a limit of 5 versions and no age
    // limit.
    if (const auto* c = h.get_if<StoreHistory::Custom>()) return word("custom").history(c->policy);
    return word("inherit");
  }
  void line() {
    out_ += '\n';
    fresh_ = true;
  }
  // Callable only on an rvalue, because it moves the text out and leaves the object with nothing
  // useful to add to.
  std::string take() && { return std::move(out_); }

 private:
  void sep() {
    if (!fresh_) out_ += ' ';
    fresh_ = false;
  }
  std::string out_;
  bool fresh_ = true;
};

// Calls sep() and appends directly instead of going through word(), which escapes nothing. An
// empty text prints as two quotes, so it stays distinct from an absent one.
Dump& Dump::text(std::string_view t) {
  sep();
  out_ += '"';
  for (char ch : t) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters below. As unsigned values they are copied unchanged, so UTF-8 names stay
    // readable.
    auto c = static_cast<unsigned char>(ch);
    // The backslash is escaped too, so a name containing the four characters \x0a prints as \\x0a
    // and differs from one containing a real line break.
    if (c == '"' || c == '\\') {
      out_ += '\\';
      out_ += ch;
    } else if (c < 0x20 || c == 0x7F) {
      // An escape takes four characters and the terminating null, which fits in 8.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out_ += buf;
    } else {
      out_ += ch;
    }
  }
  out_ += '"';
  return *this;
}

void dump_device(Dump& d, const DeviceState& s) {
  d.word("device").id(s.info.id).id(s.info.kx_pk).text(s.info.name).text(s.info.platform);
  if (const auto* r = s.info.kind.get_if<DeviceKind::Recovery>()) {
    d.word("recovery").id(r->store);
  } else {
    d.word("physical");
  }
  d.word(s.role == Role::Admin ? "admin" : "member").word("added").stamp(s.added);
  if (!s.removed) {
    d.word("active");
  } else {
    // The number of final seqs comes before the pairs, so a list of varying length has a clear
    // end.
    d.word(s.removed->forked ? "forked" : "removed").stamp(s.removed->at).word("final").num(s.removed->final_seqs.size());
    // The log is printed in its key form: 00 for the zarn log, or 01 and the container id.
    for (const auto& [log, seq] : s.removed->final_seqs) d.bytes(log.to_bytes()).num(seq);
  }
  d.line();
}

void dump_container(Dump& d, const ContainerInfo& c) {
  const ContainerOptions& o = c.options;
  d.word("container").id(c.id).text(o.name).num(o.target_copies).num(o.target_locations).history(o.history);
  d.num(o.history_copies);
  if (const auto* a = o.commit_mode.get_if<CommitMode::Auto>()) {
    d.word("auto").num(a->minutes);
  } else {
    d.word(o.commit_mode.get_if<CommitMode::OnSave>() ? "on-save" : "manual");
  }
  d.mode(o.default_mode).word("creator").id(c.creator).word("created").stamp(c.created).word("deleted");
  d.opt(c.deleted, [&](const Stamp& s) { d.stamp(s); }).word("epoch").num(c.epoch);
  d.line();
}

void dump_store(Dump& d, const StoreInfo& s) {
  d.word("store").id(s.id);
  if (const Id32* device = s.builtin_device()) {
    d.word("builtin").id(*device);
  } else {
    d.word("removable");
  }
  // An absent name is a bare dash, while a store actually named "-" has its dash in quotes.
  d.opt(s.name, [&](const std::string& n) { d.text(n); });
  d.opt(s.location, [&](const Id16& l) { d.id(l); });
  d.num(s.scrub_interval_days).num(s.presumed_lost_after_days).word(s.removed ? "removed" : "present");
  d.line();
}

void dump_grant(Dump& d, const GrantKey& k, const GrantState& g) {
  // The interval count tells how many follow. Each has a start stamp of two fields, then an end
  // stamp of two fields or a single dash while the grant is open.
  d.word("grant").id(k.first).id(k.second).word("epoch").num(g.epoch).word("intervals").num(g.intervals.size());
  for (const GrantInterval& i : g.intervals) {
    d.stamp(i.start).opt(i.end, [&](const Stamp& s) { d.stamp(s); });
  }
  d.line();
}

void dump_settings(Dump& d, const SettingsKey& k, const ExplicitSettings& e) {
  d.word("settings").id(k.first).id(k.second);
  d.opt(e.mode, [&](Mode m) { d.mode(m); });
  d.opt_num(e.cache_limit_bytes);
  d.opt(e.read_only, [&](bool b) { d.flag(b); });
  // The outer optional says whether the path was ever set, the inner one what it was set to, and
  // null is a valid setting. Never set prints "-", set to nothing prints "- (set)", and a path
  // prints in quotes followed by "(set)". Without the marker the first two would look alike.
  d.opt(e.storage_path, [&](const std::optional<std::string>& p) {
    d.opt(p, [&](const std::string& t) { d.text(t); }).word("(set)");
  });
  d.opt(e.history, [&](const StoreHistory& h) { d.store_history(h); });
  // Two levels again: "-" when never set, "- (set)" when set to no limit, "7 (set)" for seven
  // days.
  d.opt(e.max_behind_days, [&](const std::optional<std::uint32_t>& m) { d.opt_num(m).word("(set)"); });
  d.opt(e.assigned, [&](Hlc h) { d.num(h.value()); });
  d.opt(e.obligations_changed, [&](Hlc h) { d.num(h.value()); });
  d.line();
}

}  // namespace

std::string ZarnState::dump() const {
  Dump d;
  d.word("zarn").id(zarn_id).line();
  for (const auto& [id, s] : devices) dump_device(d, s);
  for (const auto& [id, c] : containers) dump_container(d, c);
  for (const auto& [id, s] : stores) dump_store(d, s);
  for (const auto& [id, name] : locations) d.word("location").id(id).text(name).line();
  for (const auto& [k, g] : grants) dump_grant(d, k, g);
  for (const auto& [k, e] : explicit_settings) dump_settings(d, k, e);
  // Requests print in the order they are held, which is the order the fold appended them, so two
  // states with the same requests in a different order give different dumps.
  for (const GrantRequest& r : requests) d.word("request").id(r.container).id(r.device).num(r.hlc.value()).line();
  d.word("zarn_epoch").num(zarn_epoch).line();
  for (const Id32& op : applied) d.word("applied").id(op).line();
  d.word("latest").num(latest.value()).line();
  // The move is needed to call take(), since d is a named object and take() accepts only an
  // rvalue.
  return std::move(d).take();
}

}  // namespace vz_meta
