#pragma once
// The checks of an arriving envelope that depend on its bytes alone: decoding, the canonical
// encoding and op id, and the signature. `ingest` runs them in line; `ingest_page` runs them for a
// whole page on several threads ahead of the serial steps, which then read the outcome in page
// order. Either way an envelope gets exactly the same outcome.
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "vz/result.hpp"
#include "vz_meta/envelope.hpp"
#include "vz_meta/error.hpp"

namespace vz_meta {

struct CheckedEnvelope {
  vz::Result<OpEnvelope, MetaError> env;  // the decoding error, or the decoded envelope
  Bytes encoding;                          // the canonical encoding; empty when decoding failed
  Id32 op_id{};                            // BLAKE3 of the encoding
  bool signature_ok = false;
};

// Decodes and checks one envelope. Pure: the same bytes give the same outcome on any thread.
CheckedEnvelope check_envelope(std::span<const std::uint8_t> bytes);

// Checks the envelopes of a page on worker threads, which claim envelopes in page order. `take(i)`
// hands out the outcome of envelope i once ready, helping with the checking while it waits; each
// index is taken at most once. The workers are joined when the object is destroyed.
class PageChecker {
 public:
  // Pages smaller than this are checked in line: starting threads would cost more.
  static constexpr std::size_t kMinParallel = 8;

  explicit PageChecker(std::span<const Bytes> page);
  ~PageChecker();
  PageChecker(const PageChecker&) = delete;
  PageChecker& operator=(const PageChecker&) = delete;

  CheckedEnvelope take(std::size_t i);

 private:
  // Checks the next unclaimed envelope; false when none is left.
  bool check_next();

  std::span<const Bytes> page_;
  std::unique_ptr<CheckedEnvelope[]> out_;
  std::unique_ptr<std::atomic<bool>[]> ready_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> workers_;
};

}  // namespace vz_meta
