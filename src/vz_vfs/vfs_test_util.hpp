#pragma once
// A Vfs over a real node (real meta.db, real chunk files) for the file-system view tests, with
// the node's own operations to make containers, files and settings.
#include <asio/io_context.hpp>

#include <optional>
#include <string>

#include "vz/rt/rt_test_util.hpp"
#include "vz_sync/files_test_util.hpp"
#include "vz_vfs/vfs.hpp"

namespace vz_vfs::testing {

namespace mt = vz_meta::meta_test;

namespace detail {
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> a, std::optional<T>* out) {
  out->emplace(co_await std::move(a));
}
}  // namespace detail

// Runs a Vfs call to completion on a runtime of its own.
template <class T>
T await(asio::awaitable<T> a) {
  asio::io_context ioc;
  std::optional<T> out;
  vz::testing::run(ioc, detail::store_into(std::move(a), &out));
  if (!out) vz::fatal("vfs call did not finish");
  return std::move(*out);
}

// The error of a result; none for a value.
template <class T>
std::optional<VfsError> error_of(const VfsResult<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

class VfsTest : public vz_sync::testing::FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    vfs_ = Vfs::with_cache(node_, true, false, Vfs::kDefaultCacheBytes);
  }
  void TearDown() override {
    vfs_.reset();
    FilesTest::TearDown();
  }

  VfsResult<Attr> getattr(std::uint64_t ino) { return await(vfs_->getattr(ino)); }
  VfsResult<Attr> lookup(std::uint64_t parent, const std::string& name) { return await(vfs_->lookup(parent, name)); }
  VfsResult<std::vector<DirEntry>> readdir(std::uint64_t ino) { return await(vfs_->readdir(ino)); }
  VfsResult<std::string> readlink(std::uint64_t ino) { return await(vfs_->readlink(ino)); }

  // The names of a listing, in order; empty on failure (the test fails).
  std::vector<std::string> names(std::uint64_t ino) {
    auto r = readdir(ino);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    std::vector<std::string> out;
    if (r) {
      for (const auto& e : *r) out.push_back(e.name);
    }
    return out;
  }
  // ---- names ----

  VfsResult<std::pair<Attr, std::uint64_t>> create(std::uint64_t parent, const std::string& name,
                                                   std::uint32_t mode = 0644) {
    return await(vfs_->create(parent, name, mode));
  }
  VfsResult<Attr> mkdir(std::uint64_t parent, const std::string& name, std::uint32_t mode = 0755) {
    return await(vfs_->mkdir(parent, name, mode));
  }
  VfsResult<Attr> make_link(std::uint64_t parent, const std::string& name, const std::string& target) {
    return await(vfs_->symlink(parent, name, target));
  }
  VfsResult<void> unlink(std::uint64_t parent, const std::string& name) { return await(vfs_->unlink(parent, name)); }
  VfsResult<void> rmdir(std::uint64_t parent, const std::string& name) { return await(vfs_->rmdir(parent, name)); }
  VfsResult<void> rename(std::uint64_t from, const std::string& old_name, std::uint64_t to,
                         const std::string& new_name) {
    return await(vfs_->rename(from, old_name, to, new_name));
  }
  // The file a key of the test's container names; the zero id for other keys.
  Id16 file_of(std::uint64_t ino) {
    const std::optional<Key> k = vfs_->key(ino);
    const auto* n = k ? k->get_if<KeyNode>() : nullptr;
    return n != nullptr ? n->file : Id16{};
  }

  // ---- content ----

  std::uint64_t file_ino(const Id16& file) { return vfs_->ino(Key{KeyNode{c_, file}}); }
  VfsResult<std::uint64_t> open(std::uint64_t ino, bool write) { return await(vfs_->open(ino, write)); }
  // A handle the test needs; 0 (and a failure) when the open fails.
  std::uint64_t open_ok(std::uint64_t ino, bool write) {
    auto fh = open(ino, write);
    EXPECT_TRUE(fh.has_value()) << fh.error().to_string();
    return fh ? *fh : 0;
  }
  VfsResult<std::uint64_t> write(std::uint64_t fh, std::uint64_t offset, const std::string& text) {
    return await(vfs_->write(fh, offset, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  }
  void write_bytes(std::uint64_t fh, std::uint64_t offset, const std::string& text) {
    auto n = write(fh, offset, text);
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    EXPECT_EQ(*n, text.size());
  }
  VfsResult<std::string> read(std::uint64_t fh, std::uint64_t offset, std::uint64_t size) {
    auto r = await(vfs_->read(fh, offset, size));
    if (!r) return vz::unexpected(r.error());
    return std::string(r->begin(), r->end());
  }
  VfsResult<void> release(std::uint64_t fh) { return await(vfs_->release(fh)); }
  VfsResult<void> flush(std::uint64_t fh) { return await(vfs_->flush(fh)); }
  VfsResult<void> truncate(std::uint64_t ino, std::uint64_t length) { return await(vfs_->truncate(ino, length)); }
  VfsResult<Attr> setattr(std::uint64_t ino, std::optional<std::int64_t> mtime, std::optional<std::uint32_t> mode) {
    return await(vfs_->setattr(ino, mtime, mode));
  }
  // The whole content the file shows now, read through a handle of its own.
  std::string content_of(const Id16& file) {
    const std::uint64_t fh = open_ok(file_ino(file), false);
    auto r = read(fh, 0, 1ull << 30);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(release(fh).has_value());
    return r ? *r : std::string();
  }
  // The entry the file shows now.
  vz_meta::Entry shown(const Id16& file) {
    auto e = vfs_->entry_of(c_, file, std::nullopt);
    EXPECT_TRUE(e.has_value());
    return e ? e->second : vz_meta::Entry{};
  }
  // The number of versions the fold holds of a file.
  std::size_t versions_of(const Id16& file) {
    return with_fold([&](const vz_meta::ContainerFold& fold) { return fold.versions_of(file).size(); });
  }
  // The journals in the staging folder.
  std::size_t journals() {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(vfs_->staging_dir(), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  // The inode of a container's top directory.
  std::uint64_t container_ino(const Id16& c) { return vfs_->ino(Key{KeyContainer{c}}); }
  // The folder of the test's container c_.
  std::uint64_t top() { return container_ino(c_); }
  // Whether the file's winning version is a deletion into the trash; none when it is no deletion.
  std::optional<bool> deleted_to_trash(const Id16& file) {
    return with_fold([&](const vz_meta::ContainerFold& fold) -> std::optional<bool> {
      const vz_meta::Version* w = fold.winner(file);
      if (w == nullptr || w->body.del() == nullptr) return std::nullopt;
      return w->body.del()->to_trash;
    });
  }
  // Sets this device's built-in store settings of a container through the node.
  void set_settings(const Id16& c, std::optional<vz_meta::Mode> mode, std::optional<bool> read_only) {
    vz_meta::ZarnOp::SetStoreSettings s;
    s.store = vz_meta::builtin_store_id(me_.id());
    s.container = c;
    s.mode = mode;
    s.read_only = read_only;
    write_ok([&](vz_meta::Meta& m) { return m.author_zarn(vz_meta::ZarnOp{s}); });
  }

  std::shared_ptr<Vfs> vfs_;
};

}  // namespace vz_vfs::testing
