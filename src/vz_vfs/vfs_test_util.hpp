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
  // The inode of a container's top directory.
  std::uint64_t container_ino(const Id16& c) { return vfs_->ino(Key{KeyContainer{c}}); }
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
