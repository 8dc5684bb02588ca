// A structural check of ONNX bytes ahead of OpenCV's importer, which trusts the graph it reads:
// a node input that names no tensor, a node without outputs or a tensor whose stored data is
// shorter than its dimensions make that importer crash or read out of bounds.
#pragma once

#include <string>

namespace vesk {

// True when `bytes` are a well-formed ONNX model whose top-level graph refers only to tensors
// defined before use and whose stored tensors hold exactly the data their dimensions ask for;
// otherwise false, with the first problem in `error`.
bool check_onnx_structure(const std::string& bytes, std::string& error);

}  // namespace vesk
