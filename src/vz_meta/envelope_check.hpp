#pragma once
// The checks of an arriving envelope that depend on its bytes alone: decoding, the canonical
// encoding and op id, and the signature. `ingest` runs them in line; `ingest_page` runs them for a
// whole page on several threads ahead of the serial steps, which then read the outcome in page
// order. Either way an envelope gets exactly the same outcome.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

class PageChecker;

// Threads that check the envelopes of pages, kept between pages: starting threads for every page
// cost the serial steps more than the waiting they save. They take one page at a time; a page
// handed over while another is being checked is checked in line by its caller.
class CheckPool {
 public:
  // The pool of the process, started when first asked for: a thread for each core beyond the
  // caller's, at most seven.
  static CheckPool& shared();

  explicit CheckPool(std::size_t threads);
  // Stops and joins the threads; no page may still be handed over.
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  std::size_t threads() const { return threads_.size(); }

 private:
  friend class PageChecker;
  // Hands `page` to the threads; false when another page holds them.
  bool post(PageChecker& page);
  // Takes `page` back once no thread works on it any more.
  void withdraw(PageChecker& page);
  void run();

  std::mutex mutex_;
  std::condition_variable posted_;  // a page was handed over, or the pool stops
  std::condition_variable left_;    // a thread stopped working on the page
  PageChecker* page_ = nullptr;
  std::uint64_t pages_ = 0;  // pages handed over so far: each thread joins each page once
  std::size_t working_ = 0;  // threads working on page_
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Checks the envelopes of a page on the threads of a pool, which claim envelopes in page order.
// `get(i)` hands out the outcome of envelope i once ready, helping with the checking while it
// waits; an outcome stays for later reads of the same index until the object is gone. No thread
// touches the page after the object is gone.
class PageChecker {
 public:
  // Pages smaller than this are checked in line: waking threads would cost more.
  static constexpr std::size_t kMinParallel = 8;

  // Checked on the threads of the shared pool (pages of at least kMinParallel envelopes).
  explicit PageChecker(std::span<const Bytes> page);
  PageChecker(std::span<const Bytes> page, CheckPool& pool);
  ~PageChecker();
  PageChecker(const PageChecker&) = delete;
  PageChecker& operator=(const PageChecker&) = delete;

  const CheckedEnvelope& get(std::size_t i);

 private:
  friend class CheckPool;
  // Hands the page to `pool` (none: everything is checked in line).
  PageChecker(std::span<const Bytes> page, CheckPool* pool);
  // Checks the next unclaimed envelope; false when none is left.
  bool check_next();

  std::span<const Bytes> page_;
  std::unique_ptr<CheckedEnvelope[]> out_;
  std::unique_ptr<std::atomic<bool>[]> ready_;
  std::atomic<std::size_t> next_{0};
  CheckPool* pool_ = nullptr;  // set while the pool's threads may work on this page
};

}  // namespace vz_meta
