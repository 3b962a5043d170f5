#pragma once
// LineBuffer: the bytes of one outgoing line, kept in blocks of 64 KiB instead of one growing
// string. A large reply is then never copied while it grows, and its blocks come from and go back
// to the ordinary heap instead of fresh pages; the socket writes the blocks as one gather write.
// Text made elsewhere (lines already written out) joins as whole blocks of any size, and large
// texts that are ready before the line is written are referred to, not copied.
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
    if (tail_closed()) grow();
    blocks_.back().bytes.push_back(c);
    ++size_;
  }
  void append(std::string_view s);
  // Appends `block`, any number of bytes, as a block of its own without copying it; what is
  // appended after it goes into a new block.
  void adopt(std::string block);
  // Appends `s` by reference, as a block of its own: its bytes must stay as they are until the
  // line has been written (or read as a string) and its blocks taken or the buffer gone.
  void append_view(std::string_view s);
  // Appends the blocks of `other` as they are (owned or referred to) and leaves it empty; what is
  // appended after them goes into a new block.
  void splice(LineBuffer&& other);
  // Takes every block this buffer owns out (for reuse) and leaves the buffer empty.
  std::vector<std::string> take_blocks();

  std::size_t size() const { return size_; }
  // The blocks in order, for one gather write.
  std::vector<asio::const_buffer> buffers() const;
  // The whole line as one string.
  std::string str() const;

 private:
  // Owned bytes, or (when `referred`) the text `view` refers to.
  struct Block {
    std::string bytes;
    std::string_view view;
    bool referred = false;
    std::string_view text() const { return referred ? view : std::string_view(bytes); }
  };

  // The last block is not written into: none yet, full, adopted or referred to.
  bool tail_closed() const { return blocks_.empty() || last_closed_ || blocks_.back().bytes.size() >= kBlockBytes; }
  void grow();

  std::vector<Block> blocks_;
  std::size_t size_ = 0;
  bool last_closed_ = false;  // the last block was adopted or is referred to
};

}  // namespace vz_ipc
