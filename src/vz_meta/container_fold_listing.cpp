// The tree as clients see it: children, items, directory listings with their made-up names for
// clashes and conflict copies, lookup by name and path, and the path of a file.
#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "vz/hex.hpp"
#include "vz_meta/container_fold.hpp"
#include "vz_meta/container_fold_names.hpp"

namespace vz_meta {
namespace {

// The longest parent chain path_of follows.
constexpr std::size_t kMaxPathNames = 4096;

DirItem make_item(std::string name, const FileId& file, const Version& v, bool conflict) {
  const Entry& e = v.body.put()->entry;
  return DirItem{std::move(name), file, v.id, conflict, static_cast<std::uint8_t>(e.kind.value.index()), e.size, e.mtime_ns};
}

}  // namespace

nlohmann::json dir_item_json(const DirItem& item) {
  // nlohmann::json keeps its members ordered by name.
  return nlohmann::json{{"name", item.name},         {"file", vz::to_hex(item.file)},
                        {"version", vz::to_hex(item.version)}, {"conflict", item.conflict},
                        {"kind", item.kind},         {"size", item.size},
                        {"mtime_ns", item.mtime_ns}};
}

bool ContainerFold::exists(const FileId& file) const {
  const FileView* v = view(file);
  return v != nullptr && v->live;
}

std::vector<FileId> ContainerFold::child_ids(const Parent& parent) const {
  const auto it = children_.find(parent);
  if (it == children_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

bool ContainerFold::has_visible_children(const FileId& file) const {
  const auto it = children_.find(Parent(file));
  if (it == children_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const FileId& child) { return visible_inner(child, 0); });
}

std::optional<DirItem> ContainerFold::item(const FileId& file) const {
  const FileView* v = view(file);
  const Version* shown = display_version(file);
  if (v == nullptr || shown == nullptr || !shown->is_live()) return std::nullopt;
  return make_item(v->name, file, *shown, false);
}

std::vector<DirItem> ContainerFold::list(const Parent& parent, const DeviceNameFn& device_name) const {
  // The sort key is copied next to the pointers so that sorting touches no other memory.
  struct Placed {
    std::uint64_t hlc;
    DeviceId author;
    FileId file;
    const Version* shown;
    const FileView* view;
  };
  std::vector<Placed> placed;
  if (const auto it = children_.find(parent); it != children_.end()) {
    placed.reserve(it->second.size());
    for (const auto& file : it->second) {
      const FileView* v = view(file);
      const Version* shown = v != nullptr && v->shown ? version(*v->shown) : nullptr;
      if (shown == nullptr || !(v->live || visible_inner(file, 0))) continue;
      placed.push_back({shown->hlc.value(), shown->author, file, shown, v});
    }
  }
  // The file placed first keeps its plain name; later ones with the same name are told apart.
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return std::tie(a.hlc, a.author, a.file) < std::tie(b.hlc, b.author, b.file);
  });

  std::unordered_set<std::string> taken;
  taken.reserve(placed.size() * 2);
  std::vector<DirItem> items;
  items.reserve(placed.size());
  for (const auto& p : placed) {
    const std::string& n = p.view->name;
    std::string candidate = n;
    if (taken.count(n) != 0) {
      const auto [stem, ext] = split_stem(n);
      candidate = std::string(stem) + " (" + device_name(p.shown->author) + ")" + std::string(ext);
    }
    std::string name = take_unique_name(std::move(candidate), taken);
    if (p.shown->is_live()) items.push_back(make_item(std::move(name), p.file, *p.shown, false));
  }
  for (const auto& p : placed) {
    for (const auto& cid : p.view->conflicts) {
      const Version* c = version(cid);
      if (c == nullptr || !c->is_live()) continue;
      // Named after the file as it is shown, not after the losing version's own name.
      const auto [stem, ext] = split_stem(p.view->name);
      std::string candidate = std::string(stem) + " (conflict " + device_name(c->author) + " " +
                              conflict_date_text(c->hlc.value()) + ")" + std::string(ext);
      items.push_back(make_item(take_unique_name(std::move(candidate), taken), p.file, *c, true));
    }
  }
  // Unique by construction; std::string compares bytes as unsigned values.
  std::stable_sort(items.begin(), items.end(),
                   [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  return items;
}

std::optional<DirItem> ContainerFold::lookup(const Parent& parent, std::string_view name,
                                             const DeviceNameFn& device_name) const {
  const auto it = by_name_.find(NameKey{parent, std::string(name)});
  const auto found = visible_in(it == by_name_.end() ? nullptr : &it->second);
  if (found.size() == 1) {
    const Version* shown = display_version(found.front());
    if (shown == nullptr || !shown->is_live()) return std::nullopt;
    return make_item(std::string(name), found.front(), *shown, false);
  }
  // No file of that name: only a name the listing could have made up is worth a listing.
  if (found.empty() && name.find(" (") == std::string_view::npos && !has_number_suffix(name)) {
    return std::nullopt;
  }
  for (auto& item : list(parent, device_name)) {
    if (item.name == name) return std::move(item);
  }
  return std::nullopt;
}

std::optional<DirItem> ContainerFold::resolve(std::string_view path, const DeviceNameFn& device_name) const {
  Parent parent;
  std::optional<DirItem> last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const auto slash = std::min(path.find('/', pos), path.size());
    const auto component = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (component.empty()) continue;
    last = lookup(parent, component, device_name);
    if (!last) return std::nullopt;
    // A conflict copy carries the id of the file it copies, so the walk goes on under that file.
    parent = last->file;
  }
  return last;
}

std::optional<std::string> ContainerFold::path_of(const FileId& file) const {
  std::vector<const std::string*> names;
  FileId current = file;
  for (;;) {
    const FileView* v = view(current);
    if (v == nullptr) return std::nullopt;
    names.push_back(&v->name);
    if (names.size() > kMaxPathNames) return std::nullopt;
    if (!v->parent) break;
    current = *v->parent;
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (it != names.rbegin()) out += '/';
    out += **it;
  }
  return out;
}

}  // namespace vz_meta
