// Engine instances for the models' tests: a scripted fake and the generated test models.
#pragma once

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "lorvane_model_set.h"
#include "vesk/vesk.h"

namespace models_test {

// An instance whose outputs come from a script; it records its runs and reshape requests.
class FakeInstance : public vesk::Instance {
public:
    using Script = std::function<void(const vesk::DataMap& inputs, vesk::DataMap& outputs)>;

    explicit FakeInstance(Script script) : script_(std::move(script)) {}

    orvanta::AiStatus Run(const vesk::DataMap& inputs) override {
        ++runs;
        outputs_.clear();
        if (runs == fail_on_run) return orvanta::AiStatus(orvanta::kAiRunFailed, "scripted");
        script_(inputs, outputs_);
        return orvanta::AiStatus();
    }
    vesk::DataMap& GetOutputs() override { return outputs_; }
    orvanta::AiStatus Reshape(const vesk::ShapeMap& shapes) override {
        reshapes.push_back(shapes);
        return orvanta::AiStatus();
    }

    int runs = 0;
    // The run (counted from 1) that fails and leaves no outputs; 0 for none.
    int fail_on_run = 0;
    std::vector<vesk::ShapeMap> reshapes;

private:
    Script script_;
    vesk::DataMap outputs_;
};

inline std::shared_ptr<vesk::Data> make_tensor(const std::vector<int>& shape, float fill = 0.0f) {
    auto tensor = std::make_shared<vesk::Data>(vesk::DataType::kFloat32, shape);
    float* data = static_cast<float*>(tensor->GetData());
    std::fill(data, data + tensor->GetElementCount(), fill);
    return tensor;
}

inline float* floats(const std::shared_ptr<vesk::Data>& tensor) {
    return static_cast<float*>(tensor->GetData());
}

inline std::string read_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// An instance of a generated test model pair, the network and manifest files of the test model
// folder, as the engine object's init creates it; empty (with a failure message) when loading
// fails.
inline std::shared_ptr<vesk::Instance> load_test_files(const std::string& network_file,
                                                       const std::string& manifest_file,
                                                       const std::vector<int>& input_shape,
                                                       const std::vector<std::string>& outputs,
                                                       std::string* error) {
    const std::string folder = LORVANE_TEST_MODELS_DIR;
    auto network = std::make_shared<std::string>(read_bytes(folder + "/" + network_file));
    auto manifest = std::make_shared<std::string>(read_bytes(folder + "/" + manifest_file));
    if (network->empty() || manifest->empty()) {
        *error = "test model " + network_file + " is missing from " + folder;
        return nullptr;
    }
    auto config = vesk::ModelConfigV2::Create(network, manifest, nullptr, false);
    vesk::Code code = vesk::Code::kSuccess;
    std::shared_ptr<vesk::Vesk> engine = vesk::VeskFactory::Create(code, *error, config);
    if (!engine) return nullptr;
    std::map<std::string, vesk::InputConfig> inputs;
    inputs["input"] = vesk::InputConfig(input_shape, vesk::DataType::kFloat32);
    const vesk::InstanceConfig instance_config(inputs, outputs, vesk::NetworkType::kDefault,
                                               vesk::DeviceType::kCpu, 1, vesk::Precision::kFloat32,
                                               vesk::PowerMode::kDefault);
    std::shared_ptr<vesk::Instance> instance;
    const orvanta::AiStatus status = engine->CreateInstance(instance_config, instance);
    if (!instance) *error = status.Description();
    return instance;
}

// The test model `stem` ("detector", "segmentation", "classifier") with the given input shape and
// outputs.
inline std::shared_ptr<vesk::Instance> load_test_model(const std::string& stem,
                                                       const std::vector<int>& input_shape,
                                                       const std::vector<std::string>& outputs,
                                                       std::string* error) {
    return load_test_files(stem + ".onnx", stem + ".json", input_shape, outputs, error);
}

// The test model of one of the library's model pairs, with the input shape and outputs init asks
// for.
inline std::shared_ptr<vesk::Instance> load_test_model(const lorvane_model_pair& pair,
                                                       std::string* error) {
    return load_test_files(pair.network_file, pair.manifest_file,
                           {pair.input_shape.begin(), pair.input_shape.end()},
                           {pair.outputs.begin(), pair.outputs.begin() + pair.output_count}, error);
}

}  // namespace models_test
