// Shared helpers of the engine layer's tests: the generated model set and tensors.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sha256.h"
#include "vesk/vesk.h"

namespace vesk_test {

// Opened in binary mode so that no byte is translated, since digests are taken over these
// contents. A file that cannot be opened gives an empty string and no error, so callers that need
// the file must check for that.
inline std::string read_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline std::string model_file(const std::string& name) {
    return read_bytes(std::string(LORVANE_TEST_MODELS_DIR) + "/" + name);
}

// A manifest in the pair format for `network`.
inline std::string manifest_for(const std::string& network, const std::vector<int>& shape,
                                const std::vector<std::string>& outputs,
                                const std::string& input_name = "input") {
    // The digest covers exactly the bytes of the network, so any later change to them needs a new
    // manifest. Names are pasted in without JSON escaping and must not contain quotes or
    // backslashes.
    std::string text = "{\"format\":\"onnx\",\"sha256\":\"" + vesk::sha256_hex(network) +
                       "\",\"input\":{\"name\":\"" + input_name + "\",\"shape\":[";
    // The separator goes before each item but the first, so {1, 3, 32, 32} becomes 1,3,32,32 and
    // an empty list stays a valid empty array.
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
    text += "]},\"outputs\":[";
    for (size_t i = 0; i < outputs.size(); ++i) text += (i ? ",\"" : "\"") + outputs[i] + "\"";
    return text + "]}";
}

// The engine is tested first: it is null when loading failed, and the code and error then say why.
struct Loaded {
    std::shared_ptr<vesk::Vesk> engine;
    vesk::Code code = vesk::Code::kSuccess;
    std::string error;
};

// Reports a failure through the result and not by an assertion, because the refusal tests expect
// one and examine it.
inline Loaded load(const std::string& network, const std::string& manifest) {
    Loaded loaded;
    auto config =
        vesk::ModelConfigV2::Create(std::make_shared<std::string>(network),
                                    std::make_shared<std::string>(manifest), nullptr, false);
    loaded.engine = vesk::VeskFactory::Create(loaded.code, loaded.error, config);
    return loaded;
}

inline Loaded load_model(const std::string& stem) {
    return load(model_file(stem + ".onnx"), model_file(stem + ".json"));
}

// The input name is fixed to "input", the default name in manifest_for, so a network whose input
// has another name needs its own configuration.
inline vesk::InstanceConfig instance_config(const std::vector<int>& shape,
                                            const std::vector<std::string>& outputs,
                                            vesk::DeviceType device = vesk::DeviceType::kCpu,
                                            int threads = 1) {
    std::map<std::string, vesk::InputConfig> inputs;
    inputs["input"] = vesk::InputConfig(shape, vesk::DataType::kFloat32);
    return vesk::InstanceConfig(inputs, outputs, vesk::NetworkType::kDefault, device, threads,
                                vesk::Precision::kFloat32, vesk::PowerMode::kDefault);
}

// Returns null both when the pair does not load and when the instance cannot be created, without
// saying which, so callers must check the result before using it.
inline std::shared_ptr<vesk::Instance> make_instance(
    const std::string& stem, const std::vector<int>& shape, const std::vector<std::string>& outputs,
    vesk::DeviceType device = vesk::DeviceType::kCpu) {
    Loaded loaded = load_model(stem);
    std::shared_ptr<vesk::Instance> instance;
    if (loaded.engine)
        loaded.engine->CreateInstance(instance_config(shape, outputs, device), instance);
    return instance;
}

inline std::shared_ptr<vesk::Data> tensor(const std::vector<int>& shape) {
    return std::make_shared<vesk::Data>(vesk::DataType::kFloat32, shape);
}

// The pointer is borrowed from the data and must not be used after it is gone. The cast checks
// nothing: the data has to hold 32-bit floats, as that from tensor() does.
inline float* floats(const std::shared_ptr<vesk::Data>& data) {
    return static_cast<float*>(data->GetData());
}

inline const float* floats(const vesk::Data& data) {
    return static_cast<const float*>(data.GetData());
}

}  // namespace vesk_test
