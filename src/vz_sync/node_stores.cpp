// The local stores in order: the primary store, then the attached removable stores.
#include "vz_sync/node.hpp"

namespace vz_sync {

std::vector<std::shared_ptr<StoreCtx>> Node::local_stores() {
  std::vector<std::shared_ptr<StoreCtx>> out{primary_};
  auto attached = attached_.lock();
  for (const auto& [id, store] : *attached) out.push_back(store);
  return out;
}

std::shared_ptr<StoreCtx> Node::local_store(const Id16& store_id) {
  for (auto& store : local_stores()) {
    if (store->store_id() == store_id) return store;
  }
  return nullptr;
}

}  // namespace vz_sync
