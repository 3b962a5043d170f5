/*
 * Keeps a line as a list of blocks, so its bytes are not moved as it grows: append fills the last
 * block and opens the next, while adopted, referred and spliced blocks join whole and close the
 * tail. size_ is kept equal to the sum of the block texts. buffers() points into the blocks, so
 * its result must be used before they change.
 */
#include "vz_ipc/line_buffer.hpp"

#include <algorithm>
#include <utility>

namespace vz_ipc {

void LineBuffer::grow() {
  blocks_.emplace_back();
  blocks_.back().bytes.reserve(kBlockBytes);
  last_closed_ = false;
}

void LineBuffer::append(std::string_view s) {
  while (!s.empty()) {
    // Past this check the last block is owned and has room, so n is at least 1: with 65530 bytes
    // in it, a 10-byte text is split 6 and 4.
    if (tail_closed()) grow();
    std::string& block = blocks_.back().bytes;
    const std::size_t n = std::min(s.size(), kBlockBytes - block.size());
    block.append(s.substr(0, n));
    size_ += n;
    s.remove_prefix(n);
  }
}

void LineBuffer::adopt(std::string block) {
  size_ += block.size();
  blocks_.push_back(Block{std::move(block), {}, false});
  last_closed_ = true;
}

void LineBuffer::append_view(std::string_view s) {
  if (s.empty()) return;
  blocks_.push_back(Block{{}, s, true});
  size_ += s.size();
  last_closed_ = true;
}

void LineBuffer::splice(LineBuffer&& other) {
  if (other.blocks_.empty()) return;
  if (blocks_.empty()) {
    blocks_ = std::move(other.blocks_);
  } else {
    blocks_.reserve(blocks_.size() + other.blocks_.size());
    for (Block& b : other.blocks_) blocks_.push_back(std::move(b));
  }
  size_ += other.size_;
  last_closed_ = true;
  other.blocks_.clear();
  other.size_ = 0;
  other.last_closed_ = false;
}

std::vector<std::string> LineBuffer::take_blocks() {
  std::vector<std::string> out;
  out.reserve(blocks_.size());
  for (Block& b : blocks_) {
    if (!b.referred) out.push_back(std::move(b.bytes));
  }
  blocks_.clear();
  size_ = 0;
  last_closed_ = false;
  return out;
}

std::vector<asio::const_buffer> LineBuffer::buffers() const {
  std::vector<asio::const_buffer> out;
  out.reserve(blocks_.size());
  for (const Block& b : blocks_) {
    const std::string_view t = b.text();
    out.push_back(asio::buffer(t.data(), t.size()));
  }
  return out;
}

std::string LineBuffer::str() const {
  std::string out;
  out.reserve(size_);
  for (const Block& b : blocks_) out += b.text();
  return out;
}

}  // namespace vz_ipc
