// The container methods on a real node, for what one device cannot make over the socket alone:
// other devices (with and without a grant, removed), removable stores, and a member device.
#include <gtest/gtest.h>

#include "vz/hex.hpp"
#include "vz_daemon/methods.hpp"
#include "vz_sync/node_test_util.hpp"

namespace vz_daemon::methods {
namespace {

using vz_meta::Id16;
using vz_meta::ZarnOp;
using vz_sync::testing::TestDevice;

class ContainerMethodsTest : public vz_sync::testing::NodeTest {
 protected:
  // The "stores" of the one container, as (name, mode) pairs in listing order.
  std::vector<std::pair<std::string, std::string>> stores() {
    auto list = container_list(*node_, nullptr);
    EXPECT_TRUE(list.has_value());
    std::vector<std::pair<std::string, std::string>> out;
    for (const Json& s : (*list)[0]["stores"]) out.emplace_back(s["name"], s["mode"]);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ContainerMethodsTest, StoresListedForAContainer) {
  ASSERT_TRUE(make_node());
  const TestDevice phone{2, "phone"};
  add_device(phone);
  Id16 usb{};
  usb[0] = 0xAB;
  write_ok([&](vz_meta::Meta& m) { return m.author_zarn(ZarnOp{ZarnOp::AddStore{usb, "usb"}}); });
  ASSERT_TRUE(container_create(*node_, {{"name", "Docs"}}));

  // A built-in store whose device holds no grant has no access; a removable store never shows it.
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(stores(), (Rows{{"founder", "online"}, {"phone", "no access"}, {"usb", "none"}}));
  // The store of a removed device is not listed.
  write_ok([&](vz_meta::Meta& m) { return m.remove_device(phone.id()); });
  EXPECT_EQ(stores(), (Rows{{"founder", "online"}, {"usb", "none"}}));

  // A removable store cannot be online: the operation stands, the reply names the mode that does.
  const std::string container = (*container_list(*node_, nullptr))[0]["container"];
  auto r = container_set_store(*node_, {{"container", container}, {"store", "usb"}, {"patch", {{"mode", "online"}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kCodeNotAllowed);
  EXPECT_EQ(r.error().message.rfind("the mode is still none: ", 0), 0u) << r.error().message;
  auto pinned = container_set_store(*node_, {{"container", container}, {"store", "usb"}, {"patch", {{"mode", "pinned"}}}});
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, (Json{{"mode", "pinned"}}));
}

TEST_F(ContainerMethodsTest, AMemberCannotCreateAContainer) {
  ASSERT_TRUE(make_node());
  const TestDevice member{2, "member"};
  std::unique_ptr<vz_meta::Meta> meta;
  node_->write([&](vz_meta::Meta& admin) { meta = add(admin, member, vz_meta::Role::Member, "member.db"); });
  ASSERT_TRUE(meta);
  auto built = vz_sync::Node::build(vz_sync::Node::Parts{std::move(*meta), dir_ / "member", {}, net_->add(member.id()),
                                                         vz::Secret<32>(std::array<std::uint8_t, 32>{3}),
                                                         ioc_.get_executor()});
  ASSERT_TRUE(built);
  vz_sync::Node& node = **built;
  auto r = container_create(node, {{"name", "Docs"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RpcFail("not allowed: only an admin can create a container", kCodeNotAllowed));
  // The refused operation stays in the log; no key was kept for it.
  node.read([&](const vz_meta::Meta& m) {
    EXPECT_EQ(m.state().containers.size(), 0u);
    EXPECT_TRUE(m.keyring().container_keys.empty());
  });
}

}  // namespace
}  // namespace vz_daemon::methods
