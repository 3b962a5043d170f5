/*
 * Stops the process when a thread takes locks out of rank order or lets an exception escape a held
 * one. In debug builds each thread keeps its own list of held locks, so the check itself needs no
 * locking.
 */
#include "vz/checked_mutex.hpp"

#include <string>
#include <vector>

#include "vz/fatal.hpp"

namespace vz {

namespace detail {

void poisoned(std::string_view name) {
  std::string what(name);
  what += ": poisoned (an exception escaped while it was held)";
  fatal(what);
}

}  // namespace detail

namespace lock_order {

#ifndef NDEBUG

namespace {

struct Held {
  const void* lock;
  int rank;
  std::string_view name;
};

// The locks this thread holds, in the order taken. A handful at most.
thread_local std::vector<Held> held_locks;

}  // namespace

void acquired(const void* lock, int rank, std::string_view name) {
  for (const Held& h : held_locks) {
    // Equal ranks are refused too: 50 while holding 50 is fatal, 60 while holding 50 passes.
    if (h.rank >= rank) {
      std::string what = "lock order: \"";
      what += name;
      what += "\" taken while holding \"";
      what += h.name;
      what += "\"";
      fatal(what);
    }
  }
  held_locks.push_back(Held{lock, rank, name});
}

void released(const void* lock) {
  for (auto it = held_locks.rbegin(); it != held_locks.rend(); ++it) {
    if (it->lock == lock) {
      // erase() wants a forward iterator, and base() points one element past, hence the extra
      // step.
      held_locks.erase(std::next(it).base());
      return;
    }
  }
}

bool checking() { return true; }

#else

void acquired(const void*, int, std::string_view) {}
void released(const void*) {}
bool checking() { return false; }

#endif

}  // namespace lock_order

}  // namespace vz
