/*
 * Allocates float tensors and counts their elements, where a count of 0 stands for any shape that
 * gets no buffer.
 */
#include <memory>

#include "data_access.h"
#include "vesk/vesk.h"

namespace vesk {

size_t element_count(const std::vector<int>& shape) {
    if (shape.empty()) return 0;
    size_t count = 1;
    for (int dim : shape) {
        if (dim <= 0) return 0;
        // Dividing the limit keeps the product from overflowing: at a count of 2^20 a dimension of
        // 256 reaches exactly 2^28 and passes, 257 is refused.
        if (count > kMaxTensorElements / size_t(dim)) return 0;
        count *= size_t(dim);
    }
    return count;
}

Data::Data(DataType type, std::vector<int> shape) : type_(type), shape_(std::move(shape)) {
    if (type_ != DataType::kFloat32) return;
    count_ = element_count(shape_);
    if (count_ == 0) return;
    std::shared_ptr<float> buffer(new float[count_](), std::default_delete<float[]>());
    data_ = buffer.get();
    owner_ = std::move(buffer);
}

Data::Data(DataType type, std::vector<int> shape, void* data, size_t count,
           std::shared_ptr<void> owner)
    : type_(type), shape_(std::move(shape)), data_(data), count_(count), owner_(std::move(owner)) {}

Data::~Data() = default;

}  // namespace vesk
