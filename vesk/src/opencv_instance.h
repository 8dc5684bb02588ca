// Instances backed by OpenCV's dnn module.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "manifest.h"
#include "vesk/vesk.h"

namespace vesk {

// "1x3x576x576".
std::string shape_text(const std::vector<int>& shape);

// Reads the ONNX bytes and names what of the manifest the network lacks, as a refusal text;
// empty when all is there. Throws what the importer throws on unreadable bytes.
std::string missing_manifest_name(const std::string& bytes, const Manifest& manifest);

// Builds an instance of the network in `bytes` for `config`; `instance` stays empty on failure.
orvanta::AiStatus create_opencv_instance(const std::shared_ptr<const std::string>& bytes,
                                         const Manifest& manifest, const InstanceConfig& config,
                                         std::shared_ptr<Instance>& instance);

}  // namespace vesk
