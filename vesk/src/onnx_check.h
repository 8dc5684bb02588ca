// A structural check of ONNX bytes ahead of OpenCV's importer, which trusts the graph it reads:
// a node input that names no tensor, a node without outputs, a second output that renames an
// initializer, a pooling window without a kernel or a tensor whose stored data is shorter than
// its dimensions make that importer crash, divide by zero or read out of bounds.
#pragma once

#include <string>

namespace vesk {

// True when `bytes` are a well-formed ONNX model whose top-level graph
// - uses only the operators of the project's networks (Conv, AveragePool, GlobalAveragePool,
//   Relu, Sigmoid, Add, Mul, Concat, Softmax, Flatten, Transpose, Reshape, Resize, Gemm,
//   Constant), each with its number of inputs, one output, and only the attributes the importer
//   reads for it, of their declared type, present where required and in range;
// - defines every name once and before use, lists each graph input and output once, and has
//   every graph output made by a node;
// - stores float, int32 or int64 tensors holding exactly the data their dimensions ask for,
//   in one field.
// Otherwise false, with the first problem in `error`.
bool check_onnx_structure(const std::string& bytes, std::string& error);

}  // namespace vesk
