#pragma once
// The description of a device as the zarn log carries it.
//
// Encodings (compact binary encoding):
//   DeviceKind  Physical 0 | Recovery 1 + store id16
//   DeviceInfo  id [32], kx_pk [32], name text, platform text, kind DeviceKind
#include <string>
#include <variant>

#include "vz_meta/record.hpp"
#include "vz_meta/types.hpp"

namespace vz_meta {

// A real device.
struct DeviceKindPhysical {
  VZ_META_RECORD(DeviceKindPhysical)
};

// The recovery identity kept on the removable store `store`.
struct DeviceKindRecovery {
  Id16 store{};
  VZ_META_RECORD(DeviceKindRecovery, store)
};

struct DeviceKind {
  using Physical = DeviceKindPhysical;
  using Recovery = DeviceKindRecovery;
  std::variant<Physical, Recovery> value{};
  VZ_META_VARIANT(DeviceKind)
};

struct DeviceInfo {
  // The device id: its Ed25519 public key.
  Id32 id{};
  // Its X25519 key-exchange public key, to which keys are sealed.
  Id32 kx_pk{};
  // The name shown to users.
  std::string name{};
  // The name of its operating system.
  std::string platform{};
  DeviceKind kind{};
  VZ_META_RECORD(DeviceInfo, id, kx_pk, name, platform, kind)
};

}  // namespace vz_meta
