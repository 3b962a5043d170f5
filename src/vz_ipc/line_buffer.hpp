#pragma once
// LineBuffer: the bytes of one outgoing line, kept in blocks of 64 KiB instead of one growing
// string. A large reply is then never copied while it grows, and its blocks come from and go back
// to the ordinary heap instead of fresh pages; the socket writes the blocks as one gather write.
// Text made elsewhere (lines already written out) joins as whole blocks of any size.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <asio/buffer.hpp>

namespace vz_ipc {

class LineBuffer {
 public:
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  void push_back(char c) {
    if (blocks_.empty() || blocks_.back().size() >= kBlockBytes || last_adopted_) grow();
    blocks_.back().push_back(c);
    ++size_;
  }
  void append(std::string_view s);
  // Appends `block`, any number of bytes, as a block of its own without copying it; what is
  // appended after it goes into a new block.
  void adopt(std::string block);
  // Takes every block out (for reuse) and leaves the buffer empty.
  std::vector<std::string> take_blocks();

  std::size_t size() const { return size_; }
  // The blocks in order, for one gather write.
  std::vector<asio::const_buffer> buffers() const;
  // The whole line as one string.
  std::string str() const;

 private:
  void grow();

  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
  bool last_adopted_ = false;  // the last block was adopted: it is not written into
};

}  // namespace vz_ipc
