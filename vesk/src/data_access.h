// Engine-side access to vesk::Data: wraps buffers that the engine already holds.
#pragma once

#include <memory>
#include <vector>

#include "vesk/vesk.h"

namespace vesk {

struct DataAccess {
    // A float tensor over `data` (`count` elements in `shape` order) that keeps `owner` alive.
    static std::shared_ptr<Data> wrap(std::vector<int> shape, void* data, size_t count,
                                      std::shared_ptr<void> owner) {
        return std::shared_ptr<Data>(
            new Data(DataType::kFloat32, std::move(shape), data, count, std::move(owner)));
    }
};

// Element count of `shape`, or 0 when an entry is not positive, the shape is empty or the
// count exceeds kMaxTensorElements.
size_t element_count(const std::vector<int>& shape);

// Tensors above 2^28 floats (1 GiB) are refused rather than allocated.
constexpr size_t kMaxTensorElements = size_t(1) << 28;

}  // namespace vesk
