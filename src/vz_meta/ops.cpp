/*
 * Turns zarn and file operations into envelope plaintext, both through encode_to_vec.
 */
#include "vz_meta/ops.hpp"

namespace vz_meta {

Bytes encode(const ZarnOp& op) { return encode_to_vec(op); }

Bytes encode(const FileOp& op) { return encode_to_vec(op); }

}  // namespace vz_meta
