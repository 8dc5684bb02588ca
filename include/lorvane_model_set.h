#pragma once

// The library's model set: the three model pairs that `init` takes, in the order it takes them,
// with the file names the project ships them under, the shape of each network's input "input" and
// the outputs the library reads.

#include <array>
#include <cstddef>

struct lorvane_model_pair {
    const char* name;           // "detector", "segmentation", "classifier"
    const char* network_file;   // the ONNX network, e.g. "detector.onnx"
    const char* manifest_file;  // its JSON manifest, e.g. "detector.json"
    std::array<int, 4> input_shape;
    std::array<const char*, 2> outputs;  // output names; unused entries are null
    std::size_t output_count;
};

inline constexpr std::array<lorvane_model_pair, 3> kLorvaneModelPairs{{
    {"detector", "detector.onnx", "detector.json", {1, 3, 300, 300}, {"scores", "boxes"}, 2},
    {"segmentation",
     "segmentation.onnx",
     "segmentation.json",
     {1, 3, 576, 576},
     {"out", "neck_out"},
     2},
    {"classifier", "classifier.onnx", "classifier.json", {1, 32, 15, 15}, {"out", nullptr}, 1},
}};

// The six files of `init`, in order: each pair's network, then its manifest.
inline constexpr std::size_t kLorvaneModelFileCount = 2 * kLorvaneModelPairs.size();

inline const char* lorvane_model_file(std::size_t index) {
    const lorvane_model_pair& pair = kLorvaneModelPairs[index / 2];
    return index % 2 == 0 ? pair.network_file : pair.manifest_file;
}
