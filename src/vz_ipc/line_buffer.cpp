#include "vz_ipc/line_buffer.hpp"

#include <algorithm>

namespace vz_ipc {

void LineBuffer::grow() {
  blocks_.emplace_back();
  blocks_.back().reserve(kBlockBytes);
}

void LineBuffer::append(std::string_view s) {
  while (!s.empty()) {
    if (blocks_.empty() || blocks_.back().size() == kBlockBytes) grow();
    std::string& block = blocks_.back();
    const std::size_t n = std::min(s.size(), kBlockBytes - block.size());
    block.append(s.substr(0, n));
    size_ += n;
    s.remove_prefix(n);
  }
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
