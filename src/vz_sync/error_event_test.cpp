/*
 * Pins the texts and JSON that SyncError and Event produce. Both table tests build one value per
 * row and compare its whole output with the expected string, so a changed word, member or member
 * order fails the row. The remaining test sends errors of lower components through VZ_TRY_ASSIGN
 * and checks that they arrive unchanged inside a SyncError.
 */
#include <gtest/gtest.h>

#include "vz_sync/error.hpp"
#include "vz_sync/event.hpp"

namespace vz_sync {
namespace {

// Filling with one byte gives hex text that repeats the same two digits, so id16(0x55) reads as
// thirty-two 5s and the expected JSON is easy to build.
Id16 id16(std::uint8_t n) {
  Id16 a{};
  a.fill(n);
  return a;
}
Id32 id32(std::uint8_t n) {
  Id32 a{};
  a.fill(n);
  return a;
}

// The rows for wrapped errors take their expected text from the inner error itself, so rewording a
// lower component does not break this test. The permission_denied row does the same with
// message(), whose wording depends on the platform. These rows also exercise the implicit
// constructors, since the table is initialised from the bare inner errors.
TEST(SyncError, DisplayTexts) {
  const vz_meta::MetaError meta = vz_meta::MetaError::not_found("device");
  const vz_store::StoreError store = vz_store::StoreError::corrupt("store.json");
  const vz_net::NetError net = vz_net::NetError::unreachable();
  const vz_crypto::CryptoError crypto = vz_crypto::CryptoError::chunk_hash();
  const struct {
    SyncError error;
    std::string text;
  } cases[] = {
      {meta, meta.to_string()},
      {store, store.to_string()},
      {net, net.to_string()},
      {crypto, crypto.to_string()},
      {std::make_error_code(std::errc::permission_denied),
       "io: " + std::make_error_code(std::errc::permission_denied).message()},
      {SyncError::io(std::make_error_code(std::errc::no_such_file_or_directory), "the store is no longer attached"),
       "io: the store is no longer attached"},
      {SyncError::unavailable(), "content is not available from any connected device"},
      {SyncError::expired(), "the content of this version has expired everywhere"},
      {SyncError::not_found("version"), "not found: version"},
      {SyncError::not_allowed("no grant"), "not allowed: no grant"},
      {SyncError::invalid("bad name"), "invalid: bad name"},
      {SyncError::join_denied("wrong code"), "join denied: wrong code"},
      {SyncError::low_space(), "free space on this volume is below the reserve"},
  };
  // All rows share this one check, so debug() is printed to tell which error failed.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text) << c.error.debug();
}

// A failing call of a lower component passes straight up with its own error intact.
TEST(SyncError, LowerErrorsConvertThroughTry) {
  auto failing_meta = []() -> vz::Result<int, vz_meta::MetaError> { return vz::unexpected(vz_meta::MetaError::forked()); };
  auto failing_io = []() -> vz::Result<int, std::error_code> {
    return vz::unexpected(std::make_error_code(std::errc::io_error));
  };
  // The declared return type forces the conversion: f() fails with its own error type, and the
  // macro must turn that into a SyncError to return it from this lambda. With a failing f, the
  // return of v is not reached.
  auto via = [&](auto f) -> SyncResult<int> {
    VZ_TRY_ASSIGN(int v, f());
    return v;
  };
  auto m = via(failing_meta);
  ASSERT_FALSE(m.has_value());
  // This must stop the test on a mismatch, because meta() is null for any other kind and the next
  // check dereferences it.
  ASSERT_EQ(m.error().kind(), SyncError::Kind::Meta);
  EXPECT_EQ(*m.error().meta(), vz_meta::MetaError::forked());
  EXPECT_EQ(m.error().to_string(), vz_meta::MetaError::forked().to_string());
  auto io = via(failing_io);
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().io_error(), std::errc::io_error);
}

// The table is written by hand and not derived from Event::Value, so a new kind needs its own row
// here. FilesChanged has two rows, to show that an empty list is written as [] and not left out,
// and IntegrityError has two, since its database flag changes what container and chunk contain.
TEST(Event, EveryKindSerialisesWithItsMembersInOrder) {
  // These are the hex forms of the ids used in the rows: 32 digits for an Id16 and 64 for an Id32.
  // For example, id32(0xdd) becomes sixty-four d's.
  const std::string c = std::string(32, 'c'), s = std::string(32, '5'), f = std::string(32, 'f');
  const std::string d = std::string(64, 'd'), k = std::string(64, 'a');
  const struct {
    Event event;
    const char* json;
  } cases[] = {
      {Event::StateChanged{}, R"({"event":"state_changed"})"},
      {Event::ApprovalRequested{9007199254740991ull}, R"({"event":"approval_requested","id":9007199254740991})"},
      {Event::PeerChanged{id32(0xdd), true}, R"({"event":"peer_changed","device":"D","connected":true})"},
      {Event::SyncProgress{id16(0x55), id16(0xcc), 7},
       R"({"event":"sync_progress","store":"S","container":"C","missing_chunks":7})"},
      {Event::FilesChanged{id16(0xcc), {}}, R"({"event":"files_changed","container":"C","files":[]})"},
      {Event::FilesChanged{id16(0xcc), {id16(0xff)}}, R"({"event":"files_changed","container":"C","files":["F"]})"},
      {Event::ConflictDetected{id16(0xcc), id16(0xff)}, R"({"event":"conflict_detected","container":"C","file":"F"})"},
      {Event::HealthChanged{id16(0xcc)}, R"({"event":"health_changed","container":"C"})"},
      {Event::SettingsError{id16(0x55), "storage path does not exist"},
       R"({"event":"settings_error","store":"S","error":"storage path does not exist"})"},
      {Event::ScrubProgress{id16(0x55), 3, 10, false},
       R"({"event":"scrub_progress","store":"S","checked":3,"total":10,"done":false})"},
      {Event::IntegrityError{id16(0x55), id16(0xcc), id32(0xaa), false},
       R"({"event":"integrity_error","store":"S","container":"C","chunk":"K","repaired":false})"},
      {Event::IntegrityError{id16(0x55), {}, {}, false, true},
       R"({"event":"integrity_error","store":"S","container":"","chunk":"database","repaired":false})"},
      {Event::StoreAttached{id16(0x55)}, R"({"event":"store_attached","store":"S"})"},
      {Event::StoreSafeToRemove{id16(0x55)}, R"({"event":"store_safe_to_remove","store":"S"})"},
      {Event::StoreDetached{id16(0x55)}, R"({"event":"store_detached","store":"S"})"},
      {Event::BackupDueSoon{id16(0x55), id16(0xcc), 6, 7},
       R"({"event":"backup_due_soon","store":"S","container":"C","days_behind":6,"limit":7})"},
      {Event::BackupOverdue{id16(0x55), id16(0xcc), 9, 7},
       R"({"event":"backup_overdue","store":"S","container":"C","days_behind":9,"limit":7})"},
      {Event::LowSpace{id16(0x55)}, R"({"event":"low_space","store":"S"})"},
      {Event::ClockSkew{id32(0xdd), -120001}, R"({"event":"clock_skew","device":"D","skew_ms":-120001})"},
      {Event::LogFork{id32(0xdd)}, R"({"event":"log_fork","device":"D"})"},
  };
  for (const auto& cs : cases) {
    std::string want = cs.json;
    // Expected texts use short marks for ids, which are expanded here before comparing. The first
    // pair names std::pair so that the element type of the list can be deduced; the others follow
    // it.
    for (const auto& [mark, hex] : {std::pair{"\"S\"", s}, {"\"C\"", c}, {"\"F\"", f}, {"\"D\"", d}, {"\"K\"", k}}) {
      // Each mark is three characters with its quotes, hence the 3. The search ends because the
      // quoted hex put in its place never contains the mark again.
      for (std::size_t at; (at = want.find(mark)) != std::string::npos;) want.replace(at, 3, "\"" + hex + "\"");
    }
    // Comparing dumped text rather than JSON objects makes the member order part of the check.
    EXPECT_EQ(cs.event.serialize().dump(), want);
    EXPECT_EQ(cs.event.serialize()["event"], std::string(cs.event.name()));
  }
}

}  // namespace
}  // namespace vz_sync
