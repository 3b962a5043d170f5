#pragma once
// The writing direction of one control connection.
//
// Lines are put whole and leave in the order they were put. Whoever puts lines while nobody else
// is writing writes them at once, on its own thread, as far as the socket takes them without
// waiting; what the socket does not take stays queued for the outbox's task, which waits until the
// socket has room and writes on, together with whatever is put meanwhile. A reader answering a
// run of pipelined requests thus sends the replies itself, and only a client that reads more
// slowly than it asks costs a hand-over to another thread.
//
// The socket is watched for room only while the task waits for it: a client reading its replies
// wakes nobody when nobody waits.
//
// Nothing put is dropped while the socket can be written: the queue has no bound, so a client that
// stops reading holds the memory of its replies. After a write error what is queued is let go and
// every later put fails. The task ends once every OutboxSender is gone and everything has been
// written (or writing failed), shutting the writing direction down so that the client reads the
// end of input.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "vz/guarded.hpp"
#include "vz/platform/stream.hpp"
#include "vz/rt/sync.hpp"
#include "vz_daemon/daemon.hpp"
#include "vz_daemon/server.hpp"
#include "vz_ipc/line_buffer.hpp"
#include "vz_ipc/message.hpp"

namespace vz_daemon {

class OutboxSender;

// Waits until `fd` can be read (or written), through the runtime's watch on descriptors, which
// watches `fd` for this wait only. An error when the wait could not be set up or was cancelled.
asio::awaitable<std::error_code> wait_ready(int fd, Socket::wait_type what);

class Outbox {
 public:
  // What queued lines stand for until they have been written: a reply keeps its request counted,
  // a notification holds its place among the queued ones, a message keeps the ready texts its line
  // refers to.
  struct Hold {
    std::optional<Daemon::RequestToken> request;
    vz::Permit place;
    std::optional<vz_ipc::Message> message;
  };

  // An outbox writing to `fd`, a stream socket in non-blocking mode (make_non_blocking_stream),
  // and its first sender.
  static std::pair<std::shared_ptr<Outbox>, OutboxSender> create(vz::UniqueFd fd);

  // Writes what puts leave queued until the end described above. Awaited once.
  static asio::awaitable<void> run(std::shared_ptr<Outbox> self);

  // An empty string with room for a block of lines, from the blocks already written if one is
  // free: a busy connection then does not allocate per block.
  std::string take_block();

  explicit Outbox(vz::UniqueFd fd);  // through create
  ~Outbox();

 private:
  friend class OutboxSender;
  enum class Writer { None, Putter, Task };  // who owns the socket's writing direction
  enum class Step { Idle, Blocked, Failed };

  bool put(vz_ipc::LineBuffer lines, Hold hold);
  void add_sender();
  void drop_sender();
  // The owner writes: `sending_`, then what was queued meanwhile, until nothing is left (the
  // writing direction is then let go), the socket would block (kept), or a write fails (let go).
  Step write_owned();
  void written();  // lets go of what `sending_` stood for once it is written
  void fail();
  void give_back(std::vector<std::string> blocks);

  // What every party shares.
  struct Shared {
    vz_ipc::LineBuffer queued;  // lines put while another party owned the writing direction
    std::vector<Hold> queued_holds;
    Writer writer = Writer::None;
    std::size_t senders = 0;
    bool failed = false;
    std::vector<std::string> free_blocks;  // written blocks kept for reuse
  };

  vz::UniqueFd fd_;
  vz::Notify wake_;  // the task: it owns the writing direction now, or the outbox may have ended
  vz::Guarded<Shared> shared_{"control outbox"};

  // The owner's alone: handed over with the writing direction, under the lock.
  vz_ipc::LineBuffer sending_;
  std::vector<Hold> sending_holds_;
  std::vector<iovec> buffers_;  // of `sending_`, the first one shortened by what went out
  std::size_t next_buffer_ = 0;              // the first not written whole
};

// The right to put lines into an outbox; its task ends after the last sender is gone. Copies are
// further senders.
class OutboxSender {
 public:
  OutboxSender(const OutboxSender& other);
  OutboxSender(OutboxSender&& other) noexcept = default;
  OutboxSender& operator=(const OutboxSender&) = delete;
  OutboxSender& operator=(OutboxSender&&) = delete;
  ~OutboxSender();

  // Puts whole lines (each with its line feed); false, and the lines dropped, once writing has
  // failed.
  bool put(std::string lines, Outbox::Hold hold = {}) const;
  // Puts whole lines.
  bool put(vz_ipc::LineBuffer lines, Outbox::Hold hold = {}) const;
  // Puts the line of `m`, which the hold then keeps until it has been written.
  bool put(vz_ipc::Message m, Outbox::Hold hold = {}) const;

  Outbox& outbox() const { return *box_; }

 private:
  friend class Outbox;
  explicit OutboxSender(std::shared_ptr<Outbox> box);
  std::shared_ptr<Outbox> box_;
};

}  // namespace vz_daemon
