// The lookups of named zarn objects on a real node, for what one device cannot make over the
// socket alone: other devices (one of them removed), removable stores and locations.
#include <gtest/gtest.h>

#include <variant>

#include "vz/hex.hpp"
#include "vz_daemon/methods.hpp"
#include "vz_sync/node_test_util.hpp"

namespace vz_daemon {
// Failures print as their code and message.
inline void PrintTo(const RpcFail& f, std::ostream* os) { *os << f.code << " " << f.message; }

namespace methods {
namespace {

using vz_meta::Id16;
using vz_meta::ZarnOp;
using vz_sync::testing::TestDevice;

RpcFail not_found(const std::string& message) { return RpcFail(message, kCodeNotFound); }

// A lookup's outcome as one comparable value.
template <class T>
std::variant<T, RpcFail> got(const RpcResult<T>& r) {
  if (r) return *r;
  return r.error();
}
template <class T>
using Got = std::variant<T, RpcFail>;
using Id32 = vz_meta::Id32;

class LookupTest : public vz_sync::testing::NodeTest {};

TEST_F(LookupTest, DevicesStoresAndLocations) {
  ASSERT_TRUE(make_node());
  const TestDevice gone{2, "phone"};
  const TestDevice phone{3, "phone"};
  add_device(gone);
  add_device(phone);
  write_ok([&](vz_meta::Meta& m) { return m.remove_device(gone.id()); });
  Id16 usb{}, home{};
  usb[0] = 0xAB;
  home[0] = 0xCD;
  write_ok([&](vz_meta::Meta& m) { return m.author_zarn(ZarnOp{ZarnOp::AddStore{usb, "usb"}}); });
  write_ok([&](vz_meta::Meta& m) { return m.author_zarn(ZarnOp{ZarnOp::AddLocation{home, "home"}}); });
  write_ok([&](vz_meta::Meta& m) { return m.author_zarn(ZarnOp{ZarnOp::AddLocation{Id16{}, "home"}}); });

  // A removed device is found by its id, not by its name.
  auto device = [&](const Json& v) { return device_of(*node_, {{"device", v}}, "device"); };
  EXPECT_EQ(got(device("phone")), Got<Id32>(phone.id()));
  EXPECT_EQ(got(device(vz::to_hex(gone.id()))), Got<Id32>(gone.id()));
  EXPECT_EQ(got(device("founder")), Got<Id32>(me_.id()));
  EXPECT_EQ(got(device("Phone")), Got<Id32>(not_found("no device named Phone")));
  EXPECT_EQ(got(device(nullptr)), Got<Id32>(RpcFail::invalid("missing parameter `device`")));

  // A removed store is found neither by id nor by name.
  auto store = [&](const Json& params) { return store_of(*node_, params, "store"); };
  EXPECT_EQ(got(store({{"store", "usb"}})), Got<Id16>(usb));
  EXPECT_EQ(got(store({{"store", "founder"}})), Got<Id16>(node_->primary()->store_id()));
  EXPECT_EQ(got(store(Json::array())), Got<Id16>(node_->primary()->store_id()));
  write_ok([&](vz_meta::Meta& m) { return m.author_zarn(ZarnOp{ZarnOp::RemoveStore{usb}}); });
  EXPECT_EQ(got(store({{"store", vz::to_hex(usb)}})), Got<Id16>(not_found("no store or device named " + vz::to_hex(usb))));
  EXPECT_EQ(got(store({{"store", "usb"}})), Got<Id16>(not_found("no store or device named usb")));

  // Of two locations with one name, the first in id order.
  EXPECT_EQ(got(location_of(*node_, "home")), Got<Id16>(Id16{}));
  std::string upper_home = vz::to_hex(home);
  for (char& c : upper_home) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(got(location_of(*node_, upper_home)), Got<Id16>(home));
  EXPECT_EQ(got(location_of(*node_, "Home")), Got<Id16>(not_found("no location named Home")));
}

TEST(RoleAndMode, OnlyTheLowerCaseWords) {
  EXPECT_EQ(got(role_of("admin")), Got<vz_meta::Role>(vz_meta::Role::Admin));
  EXPECT_EQ(got(role_of("member")), Got<vz_meta::Role>(vz_meta::Role::Member));
  for (const char* text : {"Admin", "ADMIN", "", "admin "})
    EXPECT_EQ(got(role_of(text)), Got<vz_meta::Role>(RpcFail::invalid("unknown role " + std::string(text) + ": use admin or member")));
  EXPECT_EQ(got(mode_of("pinned")), Got<vz_meta::Mode>(vz_meta::Mode::Pinned));
  EXPECT_EQ(got(mode_of("online")), Got<vz_meta::Mode>(vz_meta::Mode::Online));
  EXPECT_EQ(got(mode_of("none")), Got<vz_meta::Mode>(vz_meta::Mode::None));
  for (const char* text : {"Pinned", "no access", ""})
    EXPECT_EQ(got(mode_of(text)),
              Got<vz_meta::Mode>(RpcFail::invalid("unknown mode " + std::string(text) + ": use pinned, online or none")));
}

}  // namespace
}  // namespace methods
}  // namespace vz_daemon
