/*
 * Turns an Event into its JSON object through a single visitor, Members, which writes the kind's
 * members into the object it refers to and returns the kind's name. serialize() therefore learns
 * the name only after the members are written, and name() runs the same visitor on an object it
 * throws away. Since std::visit needs an overload for each alternative, a kind added to
 * Event::Value does not compile until Members handles it.
 */
#include "vz_sync/event.hpp"

#include "vz/hex.hpp"

namespace vz_sync {
namespace {

using Json = nlohmann::ordered_json;

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& id) {
  return vz::to_hex(id);
}

// Each kind's name and members, in their fixed order ("event" is written first by the caller).
struct Members {
  // A reference, so the const call operators can still write to the caller's object.
  Json& j;

  // The names returned by these overloads are string literals, so the view stays valid after the
  // visitor and its JSON object are gone.
  std::string_view operator()(const Event::StateChanged&) const { return "state_changed"; }
  std::string_view operator()(const Event::ApprovalRequested& e) const {
    j["id"] = e.id;
    return "approval_requested";
  }
  std::string_view operator()(const Event::PeerChanged& e) const {
    j["device"] = hex(e.device);
    j["connected"] = e.connected;
    return "peer_changed";
  }
  std::string_view operator()(const Event::SyncProgress& e) const {
    j["store"] = hex(e.store);
    j["container"] = hex(e.container);
    j["missing_chunks"] = e.missing_chunks;
    return "sync_progress";
  }
  std::string_view operator()(const Event::FilesChanged& e) const {
    j["container"] = hex(e.container);
    // Starting from an explicit array makes an empty list come out as []; a default Json would be
    // written as null.
    Json files = Json::array();
    for (const Id16& f : e.files) files.push_back(hex(f));
    j["files"] = std::move(files);
    return "files_changed";
  }
  std::string_view operator()(const Event::ConflictDetected& e) const {
    j["container"] = hex(e.container);
    j["file"] = hex(e.file);
    return "conflict_detected";
  }
  std::string_view operator()(const Event::HealthChanged& e) const {
    j["container"] = hex(e.container);
    return "health_changed";
  }
  std::string_view operator()(const Event::SettingsError& e) const {
    j["store"] = hex(e.store);
    j["error"] = e.error;
    return "settings_error";
  }
  std::string_view operator()(const Event::ScrubProgress& e) const {
    j["store"] = hex(e.store);
    j["checked"] = e.checked;
    j["total"] = e.total;
    j["done"] = e.done;
    return "scrub_progress";
  }
  std::string_view operator()(const Event::IntegrityError& e) const {
    j["store"] = hex(e.store);
    // With the database flag set, the container and chunk fields of the event are ignored: the
    // members become "" and "database" instead of hex text made from zero ids.
    j["container"] = e.database ? std::string() : hex(e.container);
    j["chunk"] = e.database ? std::string("database") : hex(e.chunk);
    j["repaired"] = e.repaired;
    return "integrity_error";
  }
  std::string_view operator()(const Event::StoreAttached& e) const { return store_only(e.store, "store_attached"); }
  std::string_view operator()(const Event::StoreSafeToRemove& e) const {
    return store_only(e.store, "store_safe_to_remove");
  }
  std::string_view operator()(const Event::StoreDetached& e) const { return store_only(e.store, "store_detached"); }
  std::string_view operator()(const Event::BackupDueSoon& e) const {
    return backup(e.store, e.container, e.days_behind, e.limit, "backup_due_soon");
  }
  std::string_view operator()(const Event::BackupOverdue& e) const {
    return backup(e.store, e.container, e.days_behind, e.limit, "backup_overdue");
  }
  std::string_view operator()(const Event::LowSpace& e) const { return store_only(e.store, "low_space"); }
  std::string_view operator()(const Event::ClockSkew& e) const {
    j["device"] = hex(e.device);
    // The sign is kept, so a skew of -120001 is written as a negative number.
    j["skew_ms"] = e.skew_ms;
    return "clock_skew";
  }
  std::string_view operator()(const Event::LogFork& e) const {
    j["device"] = hex(e.device);
    return "log_fork";
  }

  // Shared by the kinds whose one member is the store; the name is handed back untouched so that
  // an overload can return the call directly.
  std::string_view store_only(const Id16& store, std::string_view name) const {
    j["store"] = hex(store);
    return name;
  }
  // Both backup kinds have the same members and differ only in name, so their layout is kept in
  // one place.
  std::string_view backup(const Id16& store, const Id16& container, std::uint64_t days, std::uint32_t limit,
                          std::string_view name) const {
    j["store"] = hex(store);
    j["container"] = hex(container);
    j["days_behind"] = days;
    j["limit"] = limit;
    return name;
  }
};

}  // namespace

std::string_view Event::name() const {
  // Starts as null and becomes an object when an overload first assigns a member. The members are
  // really built and then dropped, so for FilesChanged the cost grows with the number of files.
  Json scratch;
  return std::visit(Members{scratch}, value);
}

nlohmann::ordered_json Event::serialize() const {
  Json j = Json::object();
  j["event"] = nullptr;  // holds the first place; the kind's name is filled in below
  const std::string_view name = std::visit(Members{j}, value);
  // Assigning to an existing key of an ordered_json keeps its position, so "event" stays first: a
  // LowSpace event gives event, then store.
  j["event"] = std::string(name);
  return j;
}

}  // namespace vz_sync
