// The manifest of a model pair: which network it belongs to and what it takes and gives.
#pragma once

#include <string>
#include <vector>

namespace vesk {

struct Manifest {
    std::string sha256;  // lower-case hex digest of the network bytes
    std::string input_name;
    std::vector<int> input_shape;
    std::vector<std::string> outputs;
};

// Parses `bytes` as a manifest; on failure returns false and says what is wrong in `error`.
bool parse_manifest(const std::string& bytes, Manifest& manifest, std::string& error);

}  // namespace vesk
