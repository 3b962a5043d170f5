/*
 * Compares two node configurations through tuples of references to their settings, so no string or
 * path list is copied and the first difference decides.
 */
#include "vz_sync/node_config.hpp"

#include <tuple>


namespace vz_sync {

bool operator==(const NodeConfig& a, const NodeConfig& b) {
  auto fields = [](const NodeConfig& c) {
    // A field added to NodeConfig counts for equality only once listed here.
    return std::tie(c.platform, c.store_search_paths, c.maintenance_interval, c.settle_delay, c.chunk_request_timeout,
                    c.read_deadline, c.dial_interval, c.max_backoff, c.dial_timeout, c.republish_after_ms, c.superseded_grace_ms,
                    c.gc_min_age_ms, c.holding_grace_ms, c.invite_ttl_ms, c.reserve_bytes, c.scrub_rate,
                    c.recovery_argon2.m, c.recovery_argon2.t, c.recovery_argon2.p, c.scan_volumes, c.hello_timeout,
                    c.session_queue_bytes);
  };
  return fields(a) == fields(b);
}

}  // namespace vz_sync
