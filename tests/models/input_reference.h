#pragma once
// Network inputs computed the way they were first defined: the photo converted to red-green-blue,
// resized, and each value put through the per-pixel arithmetic, for comparison with the tensors
// that the models fill.

#include <gtest/gtest.h>

#include <memory>

#include <opencv2/imgproc.hpp>

#include "vesk/vesk.h"

namespace models_test {

// A photo of seeded noise, so that every channel and position holds its own values.
inline cv::Mat noise_photo(int cols, int rows, unsigned seed) {
    cv::Mat photo(rows, cols, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(photo, cv::RNG::UNIFORM, 0, 256);
    return photo;
}

// Expects `tensor` to hold the planes of `photo` converted to red-green-blue, resized to `size`
// and mapped value by value with `value_of(plane, byte)`.
template <typename ValueOf>
void expect_input_planes(const std::shared_ptr<vesk::Data>& tensor, const cv::Mat& photo,
                         cv::Size size, ValueOf value_of) {
    ASSERT_TRUE(tensor);
    ASSERT_EQ(tensor->GetShape(), (std::vector<int>{1, 3, size.height, size.width}));
    cv::Mat rgb, resized;
    cv::cvtColor(photo, rgb, cv::COLOR_BGR2RGB);
    cv::resize(rgb, resized, size, 0, 0, cv::INTER_LINEAR);
    const float* data = static_cast<const float*>(tensor->GetData());
    const size_t plane = size_t(size.width) * size_t(size.height);
    int wrong = 0;
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const cv::Vec3b& pixel = resized.at<cv::Vec3b>(y, x);
            for (int n = 0; n < 3; ++n) {
                const float got = data[n * plane + size_t(y) * size.width + x];
                if (got != value_of(n, pixel[n]) && ++wrong <= 3) {
                    ADD_FAILURE() << "plane " << n << " at " << x << ", " << y << ": " << got
                                  << " instead of " << value_of(n, pixel[n]);
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace models_test
