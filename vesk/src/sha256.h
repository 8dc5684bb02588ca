// SHA-256 (FIPS 180-4) of a byte string, used to tie a manifest to its network.
#pragma once

#include <string>

namespace vesk {

// Lower-case hexadecimal digest of `bytes`.
std::string sha256_hex(const std::string& bytes);

}  // namespace vesk
