#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "vesk/vesk.h"

// A non-owning view of one engine output: its float buffer and a copy of its shape. It stays valid
// only until the instance that produced the tensor runs again.
struct tensor_view {
    float* data = nullptr;
    std::vector<int> shape;
    // Floats that the buffer holds; every read stays below it.
    size_t count = 0;

    // True when the buffer holds at least `needed` floats.
    bool holds(size_t needed) const { return data != nullptr && count >= needed; }
};

// A view of `tensor`'s buffer with a copy of its shape; data is null when there is no tensor or
// the tensor has no buffer.
tensor_view view_of(const std::shared_ptr<vesk::Data>& tensor);

// Product of the shape's entries, or 0 when an entry is not positive, the shape is empty or the
// product does not fit in size_t.
size_t shape_element_count(const std::vector<int>& shape);

// True for a four-entry shape of positive entries whose elements the view's buffer holds.
bool holds_four_dim_shape(const tensor_view& view);

// A float tensor of `shape` for a network input that the caller overwrites entirely: `kept` again
// when nothing else holds it and it has that shape (no allocation, no zero-fill), else a new one,
// which `kept` then holds for the next call.
std::shared_ptr<vesk::Data> reusable_input(std::shared_ptr<vesk::Data>& kept,
                                           const std::vector<int>& shape);
