#pragma once
// The control methods, one file per family (methods_<family>.cpp), dispatched by Daemon::handle
// and Daemon::handle_unlocked (methods.cpp). Each takes the request's "params" (null when absent)
// and gives the result or the failure; required parameters are read first, in their documented
// order.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "vz_daemon/daemon.hpp"
#include "vz_daemon/util.hpp"
#include "vz_meta/ops.hpp"
#include "vz_meta/options.hpp"
#include "vz_meta/types.hpp"
#include "vz_sync/node.hpp"
#include "vz_vfs/vfs.hpp"

namespace vz_daemon::methods {

// Lifecycle (methods_lifecycle.cpp).
// "init": {"device_name", "passphrase"}; a new keystore and zarn, then the session; the status.
asio::awaitable<RpcResult<Json>> init(Daemon& d, const Json& params);
// "unlock": {"passphrase"}; the keystore opened and the session started; the status.
asio::awaitable<RpcResult<Json>> unlock(Daemon& d, const Json& params);
// "join" (methods_join.cpp): {"ticket", "device_name", "passphrase"}; this device joins the zarn of
// the ticket once its inviter approved, then the session starts; {"zarn_id", "code"}.
asio::awaitable<RpcResult<Json>> join(Daemon& d, const Json& params);
// "lock": ends the session, if any; the status.
asio::awaitable<RpcResult<Json>> lock(Daemon& d);
// "shutdown": requests the stop; {"stopping": true}.
RpcResult<Json> shutdown(Daemon& d);
// "change_passphrase": {"old", "new"}; keystore.json sealed again; {"changed": true}.
asio::awaitable<RpcResult<Json>> change_passphrase(Daemon& d, const Json& params);
// "recover" (methods_recover.cpp): {"store_path", "recovery_passphrase", "device_name",
// "passphrase", "remove_lost"?}; this device, without a keystore yet, rebuilt as an admin of the
// zarn of a removable store made with a recovery passphrase, then the session starts and the store
// is attached; {"zarn_id", "containers" (live names by id), "devices_removed"}.
asio::awaitable<RpcResult<Json>> recover(Daemon& d, const Json& params);
// Whether the file system can report anything at the keystore's path.
bool has_keystore(const Daemon& d);
// The last steps of a session-less method that opens a session: this device's endpoint, then the
// session over `meta`. The caller holds the lifecycle lock.
asio::awaitable<RpcResult<void>> open_session(Daemon& d, vz_meta::Meta meta, const vz_crypto::DeviceSecrets& secrets);

// Settings (methods_settings.cpp).
// "config.get": the settings object.
RpcResult<Json> config_get(Daemon& d);
// "config.set": {"key", "value"}; one member replaced; the new settings object.
RpcResult<Json> config_set(Daemon& d, const Json& params);
// "mount.set": {"mount_point"}; {"mount_point", "note": "takes effect at the next unlock"}.
RpcResult<Json> mount_set(Daemon& d, const Json& params);

// Zarn objects and settings named in parameters (methods_params.cpp). A lookup reads its member,
// then looks once at the zarn state under the metadata lock. A text of the id's length in hex (either
// case) is tried as an id first, then, when it names nothing that qualifies, as a name compared byte
// for byte; a text that is not hex is never reported as such.
// The container of member `member`, deleted ones included; a live container wins over a deleted one
// of the same name, then the greater id. -32602 "missing parameter `{}`" when the member is absent or
// not a string; 2 "no container named {}".
RpcResult<vz_meta::Id16> container_of(vz_sync::Node& node, const Json& params, std::string_view member);
// The store of member `member` that is not removed, by id or display name (a device's name names its
// built-in store); this device's primary store when the member is absent or not a string. 2 "no
// store or device named {}".
RpcResult<vz_meta::Id16> store_of(vz_sync::Node& node, const Json& params, std::string_view member);
// The device of member `member`: by id, removed ones included, or by the name of an active device.
// -32602 "missing parameter `{}`"; 2 "no device named {}".
RpcResult<vz_meta::Id32> device_of(vz_sync::Node& node, const Json& params, std::string_view member);
// The location with this id or, first in id order, this name. 2 "no location named {}".
RpcResult<vz_meta::Id16> location_of(vz_sync::Node& node, std::string_view text);
// "admin" or "member"; else -32602 "unknown role {}: use admin or member".
RpcResult<vz_meta::Role> role_of(std::string_view text);
// The value of `v` when it is an integer from 0 to `max`, written without fraction or exponent.
std::optional<std::uint64_t> json_uint(const Json& v, std::uint64_t max);
// "pinned", "online" or "none"; else -32602 "unknown mode {}: use pinned, online or none".
RpcResult<vz_meta::Mode> mode_of(std::string_view text);
// A history rule: an object whose "max_versions" and "max_age_days" are each absent, null or an
// integer from 0 to 4294967295. -32602 "a history rule is an object with max_versions and
// max_age_days" for another value, "`{}` must be a number or null" for a member out of that rule.
RpcResult<vz_meta::HistoryPolicy> policy_of(const Json& v);
// {"max_age_days": n or null, "max_versions": n or null}.
Json policy_json(const vz_meta::HistoryPolicy& policy);
// "on_save", "manual" or "auto:{minutes}".
Json commit_mode_json(const vz_meta::CommitMode& mode);
// The mode as parameters and replies write it: "pinned", "online" or "none".
std::string_view mode_text(vz_meta::Mode mode);

// The patches of a container's options and of its settings on one store (methods_patches.cpp):
// the operation with every member the patch gives set, its ids left zero for the caller. A patch
// that is not an object sets nothing; unknown members are ignored; the first faulty member in
// reading order fails with -32602 and its message.
RpcResult<vz_meta::ZarnOp::UpdateContainer> container_patch(const Json& patch);
RpcResult<vz_meta::ZarnOp::SetStoreSettings> store_container_patch(const Json& patch);

// The member's value, or null when params is not an object or lacks it.
const Json* member_of(const Json& params, std::string_view name);
// Authors `op` as this device under the metadata lock (methods_params.cpp); the engine's failure
// converted. Whether the op takes effect is the zarn fold's decision.
RpcResult<void> author(vz_sync::Node& node, const vz_meta::ZarnOp& op);

// Membership (methods_membership.cpp).
// "peers.list": every active physical member other than this device, with its connection state.
RpcResult<Json> peers_list(vz_sync::Node& node, const Json& params);
// "device.list": every active device, this one included, with its role, state and location.
RpcResult<Json> device_list(vz_sync::Node& node, const Json& params);
// "device.rename": {"device" (this device when absent), "name"}; {"renamed": true}.
RpcResult<Json> device_rename(vz_sync::Node& node, const Json& params);
// "device.remove": {"device"}; the device removed and the keys it held rotated; {"removed": true}.
RpcResult<Json> device_remove(vz_sync::Node& node, const Json& params);
// "device.set_role": {"device", "role"}; {"role": the text given}; 3 when the role did not change
// (the authored operation stays in the log).
RpcResult<Json> device_set_role(vz_sync::Node& node, const Json& params);
// "invite.create": {"ticket", "expires_ms"}, replacing any open invite.
RpcResult<Json> invite_create(vz_sync::Node& node, const Json& params);
// "invite.cancel": {"cancelled": true}, whether or not an invite was open.
RpcResult<Json> invite_cancel(vz_sync::Node& node, const Json& params);
// "approvals.list": the pending joins and the grant requests this device can answer.
RpcResult<Json> approvals_list(vz_sync::Node& node, const Json& params);
// "approvals.answer": {"id", "containers", "approve", "role", "location"}; {"answered": true}.
RpcResult<Json> approvals_answer(vz_sync::Node& node, const Json& params);
// "activity.list": the node's activity log, oldest line first.
RpcResult<Json> activity_list(vz_sync::Node& node, const Json& params);

// Containers (methods_containers.cpp).
// "container.list": every container, deleted ones included, with its options and its settings on
// every store that may hold it.
RpcResult<Json> container_list(vz_sync::Node& node, const Json& params);
// "container.create": {"name"}; {"container": id}.
RpcResult<Json> container_create(vz_sync::Node& node, const Json& params);
// "container.delete", "container.restore", "container.request": {"id"}.
RpcResult<Json> container_delete(vz_sync::Node& node, const Json& params);
RpcResult<Json> container_restore(vz_sync::Node& node, const Json& params);
RpcResult<Json> container_request(vz_sync::Node& node, const Json& params);
// "container.revoke": {"container", "device"}; {"revoked": true}.
RpcResult<Json> container_revoke(vz_sync::Node& node, const Json& params);
// "container.drop": {"id", "force"}; this device's built-in store stops keeping the container,
// and with "force" its local content of the container is deleted at once.
RpcResult<Json> container_drop(vz_sync::Node& node, const Json& params);
// "container.set_store" and "container.set_device": {"container", "device" or "store", "patch"};
// {"mode": the store's mode afterwards}.
RpcResult<Json> container_set_store(vz_sync::Node& node, const Json& params);
// "container.set_options": {"id", "patch"}; {"updated": true}.
RpcResult<Json> container_set_options(vz_sync::Node& node, const Json& params);

// Reports (methods_reports.cpp); none of them changes anything.
// "replicas.file": {"container", "path"}; where the copies of the file's current version are, or
// null when the node has no report; 2 "no file at {}" (the path as given) when nothing is there.
RpcResult<Json> replicas_file(vz_sync::Node& node, const Json& params);
// "replicas.container": {"container"}; {"health", "states", "store_names", "local"}, with one
// [store id, store name] pair in "store_names" per element of "states", in the same order.
RpcResult<Json> replicas_container(vz_sync::Node& node, const Json& params);
// "replicas.summary": the health of every container that is not deleted, by ascending id.
RpcResult<Json> replicas_summary(vz_sync::Node& node, const Json& params);
// "storage.tree": {"container", "path" (the root when absent)}; the folder's children, largest first.
RpcResult<Json> storage_tree(vz_sync::Node& node, const Json& params);
// "storage.summary": the byte use of every live container and of this device.
RpcResult<Json> storage_summary(vz_sync::Node& node, const Json& params);
// "search.query": the members of a search query in an object ("containers" by name or id); one
// page of hits. Pass "next_cursor" back as "cursor" for the next page.
RpcResult<Json> search_query(vz_sync::Node& node, const Json& params);
// Locations and stores (methods_stores.cpp).
// "location.list": every location by ascending id, with the display names of the live stores there.
RpcResult<Json> location_list(vz_sync::Node& node, const Json& params);
// "location.set": {"name", "id"?}; renames the location "id" names, else makes a new one (even of a
// name another has); {"location": its id}.
RpcResult<Json> location_set(vz_sync::Node& node, const Json& params);
// "location.delete": {"id"}; stores there lose their location; {"deleted": true}.
RpcResult<Json> location_delete(vz_sync::Node& node, const Json& params);
// "store.list": every store of the zarn in use, built-in ones first, by name.
RpcResult<Json> store_list(vz_sync::Node& node, const Json& params);
// "store.set": {"id"? (this device's built-in store), "patch"? {"name", "location" (a name or null),
// "scrub_interval_days", "presumed_lost_after_days" (low 32 bits kept)}}; {"updated": true}. -32602
// "location is a name or null" for a location of another type.
RpcResult<Json> store_set(vz_sync::Node& node, const Json& params);
// "store.create": {"location"? (resolved first), "path", "name", "recovery_passphrase"?}; a new
// removable store in the folder, attached here; {"store": its id}.
asio::awaitable<RpcResult<Json>> store_create(Daemon& d, std::shared_ptr<vz_sync::Node> node, const Json& params);
// "store.attach": {"path"}; the store of this zarn there attached; {"store": its id}.
asio::awaitable<RpcResult<Json>> store_attach(Daemon& d, std::shared_ptr<vz_sync::Node> node, const Json& params);
// "store.remove": {"id"? (this device's built-in store, which stays)}; {"removed": true}.
asio::awaitable<RpcResult<Json>> store_remove(Daemon& d, std::shared_ptr<vz_sync::Node> node, const Json& params);
// "store.eject": {"id"?}; the removable store brought up to date and detached; {"ejected": true}.
// 2 "not found: store is not attached" when it is not a removable store attached here.
asio::awaitable<RpcResult<Json>> store_eject(Daemon& d, std::shared_ptr<vz_sync::Node> node, const Json& params);

// Scrubbing (methods_scrub.cpp).
// "scrub.start": {"store"?} (this device's built-in store when absent); lifts the store's pause and
// starts a pass at once; 2 when the store is neither this device's nor attached here.
RpcResult<Json> scrub_start(vz_sync::Node& node, const Json& params);
// "scrub.pause": {"store"?, "paused"? (true unless a JSON false)}; {"paused": the value}.
RpcResult<Json> scrub_pause(vz_sync::Node& node, const Json& params);
// "scrub.status": {"stores": the scrub state of every local store, "damaged": the files whose
// content a store holds damaged}.
RpcResult<Json> scrub_status(vz_sync::Node& node, const Json& params);
// History (methods_history.cpp).
// "history.list": {"container", "path"}; the versions of the file at the path, newest first.
RpcResult<Json> history_list(vz_sync::Node& node, const Json& params);
// "history.trash": {"container", "path"?}; the deleted files that can be brought back.
RpcResult<Json> history_trash(vz_sync::Node& node, const Json& params);
// "history.changes": {"container", "path"?}; the uncommitted changes, by path.
RpcResult<Json> history_changes(vz_sync::Node& node, const Json& params);
// "history.commit": {"container", "paths"?, "message"?}; {"committed": count}.
RpcResult<Json> history_commit(vz_sync::Node& node, const Json& params);
// "history.restore": {"container", "version", "as_path"?}; {"version": the version written}.
RpcResult<Json> history_restore(vz_sync::Node& node, const Json& params);
// "history.restore_at": {"container", "time", "path"}; what the restore did.
RpcResult<Json> history_restore_at(vz_sync::Node& node, const Json& params);

// Diagnostics (methods_debug.cpp).
// "debug.dump_state": the state digest, the counts of the zarn state and the size of every log.
RpcResult<Json> debug_dump_state(vz_sync::Node& node, const Json& params);
// "debug.rebuild_state": the derived state rebuilt from the stored operations; {"same", "state_hash"}.
RpcResult<Json> debug_rebuild_state(vz_sync::Node& node, const Json& params);

// Files (methods_files.cpp). Paths inside a container name files and folders by the names the
// drive shows, components separated by "/".
// `path` without the "/" at its start and at its end.
std::string trim_slashes(std::string_view path);
// A trimmed path split at its last "/" into (folder part, name); without a "/" the folder part is
// empty.
std::pair<std::string, std::string> split_folder(std::string_view trimmed);
// The container's name in the zarn state, deleted containers included; empty when unknown.
std::string container_name(vz_sync::Node& node, const vz_meta::Id16& container);
// The inode of a folder of a mounted container, walked down by shown names from the container's
// own folder (found by id, so a container whose name another shares is still reached). Code 2
// "no such file or directory" when the container is not mounted; each lookup's failure
// converted, NotDir for a file on the way. With `create`, a missing folder is made (0o755) and the
// walk goes on in it; the folders made stay when a later step fails.
asio::awaitable<RpcResult<std::uint64_t>> dir_ino(vz_vfs::Vfs& vfs, vz_meta::Id16 container, std::string folder,
                                                  bool create);
// A local file opened on the blocking pool (a path may lie inside the drive, which needs the
// runtime to answer); the descriptor, or -32603 with the system's text. close_local closes it
// there too.
asio::awaitable<RpcResult<int>> open_local(Daemon& d, std::string path, int flags, unsigned mode);
asio::awaitable<void> close_local(Daemon& d, int fd);
// What "files.export" and "files.import" read, in this order: the container (container_of), the
// session's view (code 1 without a session), "path" and the local path of member `local`, both
// required strings.
struct CopyParams {
  vz_meta::Id16 container{};
  std::shared_ptr<vz_vfs::Vfs> vfs;
  std::string path;
  std::string local;
};
asio::awaitable<RpcResult<CopyParams>> copy_params(Daemon& d, vz_sync::Node& node, const Json& params,
                                                   std::string_view local);
// "files.list": {"container", "path"?}; the folder's entries, conflict copies included, or 2 "no
// folder at {}" naming the trimmed path.
RpcResult<Json> files_list(vz_sync::Node& node, const Json& params);
// "files.verify": {"container", "path"}; {"path" (as given), "ok"}: whether the shown version's
// content, read chunk by chunk through the node (local stores, then connected peers), hashes to
// the hash the version records. 2 "no file at {}"; 4 when content cannot be had.
asio::awaitable<RpcResult<Json>> files_verify(Daemon& d, std::shared_ptr<vz_sync::Node> node, const Json& params);
// "files.conflicts": every file in conflict as {"container" (its name), "path", "copies"}.
RpcResult<Json> files_conflicts(vz_sync::Node& node, const Json& params);
// "files.export": {"container", "path", "dest"}; the file read through the drive's view and
// written to the local path dest (created or cut to length 0, then flushed); {"bytes"}. A
// destination that fails part-way keeps what was written.
asio::awaitable<RpcResult<Json>> files_export(Daemon& d, std::shared_ptr<vz_sync::Node> node, const Json& params);

// "files.import" (methods_import.cpp): {"container", "path", "source"}; the local file copied into
// the container through the drive's view: missing folders made, the file created (its first,
// empty version at once) or opened and cut to length 0, written piece by piece and released, which
// commits it; {"bytes", "path" (trimmed)}. Whatever was written before a failure is committed.
asio::awaitable<RpcResult<Json>> files_import(Daemon& d, std::shared_ptr<vz_sync::Node> node, const Json& params);

}  // namespace vz_daemon::methods
