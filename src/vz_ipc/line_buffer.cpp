#include "vz_ipc/line_buffer.hpp"

#include <algorithm>
#include <utility>

namespace vz_ipc {

void LineBuffer::grow() {
  blocks_.emplace_back();
  blocks_.back().reserve(kBlockBytes);
  last_adopted_ = false;
}

void LineBuffer::append(std::string_view s) {
  while (!s.empty()) {
    if (blocks_.empty() || blocks_.back().size() >= kBlockBytes || last_adopted_) grow();
    std::string& block = blocks_.back();
    const std::size_t n = std::min(s.size(), kBlockBytes - block.size());
    block.append(s.substr(0, n));
    size_ += n;
    s.remove_prefix(n);
  }
}

void LineBuffer::adopt(std::string block) {
  size_ += block.size();
  blocks_.push_back(std::move(block));
  last_adopted_ = true;
}

std::vector<std::string> LineBuffer::take_blocks() {
  std::vector<std::string> out = std::move(blocks_);
  blocks_.clear();
  size_ = 0;
  last_adopted_ = false;
  return out;
}

std::vector<asio::const_buffer> LineBuffer::buffers() const {
  std::vector<asio::const_buffer> out;
  out.reserve(blocks_.size());
  for (const std::string& b : blocks_) out.push_back(asio::buffer(b));
  return out;
}

std::string LineBuffer::str() const {
  std::string out;
  out.reserve(size_);
  for (const std::string& b : blocks_) out += b;
  return out;
}

}  // namespace vz_ipc
