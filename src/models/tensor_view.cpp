/*
 * Exposes tensors as float views, counts the elements a shape calls for, and recycles input
 * tensors between calls.
 */
#include "models/tensor_view.h"

#include <limits>

tensor_view view_of(const std::shared_ptr<vesk::Data>& tensor) {
    tensor_view view;
    if (!tensor || tensor->GetData() == nullptr) return view;
    view.data = static_cast<float*>(tensor->GetData());
    view.shape = tensor->GetShape();
    view.count = tensor->GetElementCount();
    return view;
}

size_t shape_element_count(const std::vector<int>& shape) {
    if (shape.empty()) return 0;
    size_t count = 1;
    for (int dim : shape) {
        if (dim <= 0) return 0;
        // Dividing first catches overflow before the product can wrap to a small count that too
        // short a buffer would satisfy.
        if (count > std::numeric_limits<size_t>::max() / size_t(dim)) return 0;
        count *= size_t(dim);
    }
    return count;
}

bool holds_four_dim_shape(const tensor_view& view) {
    if (view.shape.size() != 4) return false;
    const size_t needed = shape_element_count(view.shape);
    return needed > 0 && view.holds(needed);
}

std::shared_ptr<vesk::Data> reusable_input(std::shared_ptr<vesk::Data>& kept,
                                           const std::vector<int>& shape) {
    // A use count of 1 means only the caller's slot owns the tensor; refilling a shared one would
    // change data under its other holder.
    if (!kept || kept.use_count() != 1 || kept->GetShape() != shape || !kept->GetData()) {
        kept = std::make_shared<vesk::Data>(vesk::DataType::kFloat32, shape);
    }
    return kept;
}
