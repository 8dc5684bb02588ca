// OpenCV 4.6 runs a depthwise 3x3 convolution (as many groups as channels) with a kernel that,
// on a feature map of one row, still reads the row below it: the next channel's plane, and past
// the blob for the last channel. The output is then wrong, and differs with what the heap held
// before. The same convolution over groups of two or more channels, with zero weights between
// the channels of a group, gives the same sums through OpenCV's general convolution.
#pragma once

#include <string>

namespace vesk {

// The network in `bytes` (already through the structure check) with every depthwise 3x3 Conv
// whose weights are an initializer of its own rewritten to groups of the smallest divisor d > 1
// of its channel count. Empty when the network holds no such Conv or the bytes cannot be read.
std::string with_grouped_depthwise(const std::string& bytes);

}  // namespace vesk
