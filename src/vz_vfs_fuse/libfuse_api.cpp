/*
 * Binds the C entry points of a FUSE library to typed pointers and prepares the arguments passed
 * to them. Api::load looks up a fixed table of versioned names and stores each address by its
 * position there. options() picks the mount option string, and ArgVector lays it out as argc and
 * argv over strings it owns.
 */
#include "vz_vfs_fuse/libfuse_api.hpp"

#include <cstdlib>

#include "vz/platform/dynlib.hpp"
#include "vz_meta/encoding.hpp"

namespace vz_vfs_fuse::libfuse {
namespace {

// Linux's libfuse versions its symbols, and the unversioned fuse_new is an old compatibility
// entry that refuses today's arguments: each name is resolved at the version whose prototype
// this adapter calls. Other platforms ignore the versions.
struct EntryPoint {
  const char* name;
  const char* version;
};
// The order is fixed: load() assigns found[0] to found[6] by position, so a moved row would put an
// address behind the wrong prototype.
constexpr EntryPoint kEntryPoints[] = {
    {"fuse_mount", "FUSE_2.6"},   {"fuse_new", "FUSE_2.6"},     {"fuse_loop_mt", "FUSE_2.2"},
    {"fuse_exit", "FUSE_2.2"},    {"fuse_unmount", "FUSE_2.6"}, {"fuse_destroy", "FUSE_2.2"},
    {"fuse_opt_free_args", "FUSE_2.5"},
};

template <class F>
void assign(F*& slot, void* address) {
  static_assert(sizeof(slot) == sizeof(address));
  std::memcpy(&slot, &address, sizeof address);
}

}  // namespace

vz::Result<Api, std::string> Api::load(const std::string& path) {
  auto lib = vz::open_library(path);
  if (!lib) return vz::unexpected(path + ": " + lib.error());
  Api api;
  void* found[std::size(kEntryPoints)];
  for (std::size_t i = 0; i < std::size(kEntryPoints); ++i) {
    auto sym = vz::library_symbol(*lib, kEntryPoints[i].name, kEntryPoints[i].version);
    if (!sym) return vz::unexpected(path + ": " + sym.error());
    found[i] = *sym;
  }
  assign(api.mount, found[0]);
  assign(api.new_fs, found[1]);
  assign(api.loop_mt, found[2]);
  assign(api.exit, found[3]);
  assign(api.unmount, found[4]);
  assign(api.destroy, found[5]);
  assign(api.opt_free_args, found[6]);
  return api;
}

std::string options(Backend b, const Platform& platform) {
  // A variable set to nothing returns "" here, not the default.
  if (const char* env = std::getenv("VELLOZARN_FUSE_OPTIONS"); env != nullptr && vz_meta::valid_utf8(env))
    return env;
  return std::string(platform.facts(b).options);
}

ArgVector::ArgVector(const std::string& options, const Platform& platform) {
  strings_.push_back("vellozarn");
  if (!(options.empty() && platform.drops_empty_options)) {
    strings_.push_back("-o");
    strings_.push_back(options);
  }
  // Pointers are taken only after the last push_back, because a growing vector moves its strings
  // and would leave them dangling.
  for (auto& s : strings_) argv_.push_back(s.data());
  argv_.push_back(nullptr);
  args_ = FuseArgs{static_cast<int>(strings_.size()), argv_.data(), 0};
}

}  // namespace vz_vfs_fuse::libfuse
