#pragma once
// GrowingIdMap: a hash map for maps that only ever grow, keyed by fixed-size ids. The entries live
// in chunks that never move, in insertion order, so references to them stay valid as the map grows
// and as it is moved; the index is a flat open-addressing table of (hash, entry number) pairs with
// linear probing, so a lookup reads one table slot and the entry it names, and an insertion
// allocates nothing but the occasional chunk or larger table. Nothing is ever erased.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vz_meta {

template <class K, class V, class Hash, class Eq>
class GrowingIdMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = GrowingIdMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iter() = default;
    Iter(const GrowingIdMap* map, std::size_t at) : map_(map), at_(at) {}
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& other) : map_(other.map_), at_(other.at_) {}

    reference operator*() const { return const_cast<GrowingIdMap*>(map_)->entry(at_); }
    pointer operator->() const { return &**this; }
    Iter& operator++() {
      ++at_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++at_;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }

   private:
    friend class GrowingIdMap;
    template <bool>
    friend class Iter;
    const GrowingIdMap* map_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  GrowingIdMap() = default;
  GrowingIdMap(GrowingIdMap&& other) noexcept
      : chunks_(std::move(other.chunks_)), slots_(std::move(other.slots_)), size_(other.size_) {
    other.chunks_.clear();
    other.slots_.clear();
    other.size_ = 0;
  }
  GrowingIdMap& operator=(GrowingIdMap&& other) noexcept {
    if (this != &other) {
      destroy();
      chunks_ = std::move(other.chunks_);
      slots_ = std::move(other.slots_);
      size_ = other.size_;
      other.chunks_.clear();
      other.slots_.clear();
      other.size_ = 0;
    }
    return *this;
  }
  GrowingIdMap(const GrowingIdMap&) = delete;
  GrowingIdMap& operator=(const GrowingIdMap&) = delete;
  ~GrowingIdMap() { destroy(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  iterator find(const K& key) { return iterator(this, locate(key)); }
  const_iterator find(const K& key) const { return const_iterator(this, locate(key)); }
  std::size_t count(const K& key) const { return locate(key) == size_ ? 0 : 1; }

  const V& at(const K& key) const {
    const std::size_t i = locate(key);
    if (i == size_) throw std::out_of_range("GrowingIdMap::at");
    return entry(i).second;
  }

  // The entry of `key`, made from `args` when there is none; whether it was made.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    const std::uint32_t h = hash32(key);
    if (const std::size_t i = locate(key, h); i != size_) return {iterator(this, i), false};
    return {iterator(this, add(key, h, std::forward<Args>(args)...)), true};
  }
  V& operator[](const K& key) { return try_emplace(key).first->second; }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(const K& key, M&& value) {
    auto [it, fresh] = try_emplace(key, std::forward<M>(value));
    if (!fresh) it->second = std::forward<M>(value);
    return {it, fresh};
  }

 private:
  // 64 KiB or so a chunk for large entries, at least 16 entries: small enough to stay below the
  // allocator's threshold for mapping memory of its own.
  static constexpr std::size_t kChunk = std::bit_floor(std::max<std::size_t>(16, 65536 / sizeof(value_type)));

  // A table slot: the key's hash and its entry's number plus one; zero when free.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t index = 0;
  };

  static std::uint32_t hash32(const K& key) {
    const std::uint64_t h = static_cast<std::uint64_t>(Hash()(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::uint32_t>(h >> 32);
  }

  value_type& entry(std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }

  // The entry number of `key`, or size_ without one.
  std::size_t locate(const K& key) const { return locate(key, hash32(key)); }
  std::size_t locate(const K& key, std::uint32_t h) const {
    if (slots_.empty()) return size_;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      const Slot& s = slots_[at];
      if (s.index == 0) return size_;
      if (s.hash == h && Eq()(entry(s.index - 1).first, key)) return s.index - 1;
    }
  }

  template <class... Args>
  std::size_t add(const K& key, std::uint32_t h, Args&&... args) {
    // At most half the slots used: probes stay short.
    if ((size_ + 1) * 2 > slots_.size()) grow_table();
    const std::size_t i = size_;
    if (i % kChunk == 0 && i / kChunk == chunks_.size()) {
      chunks_.push_back(static_cast<value_type*>(::operator new(kChunk * sizeof(value_type),
                                                               std::align_val_t(alignof(value_type)))));
    }
    new (&chunks_[i / kChunk][i % kChunk])
        value_type(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(std::forward<Args>(args)...));
    ++size_;
    place(Slot{h, static_cast<std::uint32_t>(i + 1)});
    return i;
  }

  void place(Slot s) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = s.hash & mask;
    while (slots_[at].index != 0) at = (at + 1) & mask;
    slots_[at] = s;
  }

  void grow_table() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (s.index != 0) place(s);
    }
  }

  void destroy() {
    for (std::size_t i = 0; i < size_; ++i) entry(i).~value_type();
    for (value_type* c : chunks_) ::operator delete(c, std::align_val_t(alignof(value_type)));
    chunks_.clear();
    slots_.clear();
    size_ = 0;
  }

  std::vector<value_type*> chunks_;
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace vz_meta
