// vesk: the inference engine layer. Networks come as model pairs (network bytes + manifest),
// an engine object (`vesk::Vesk`) is made from a pair and hands out instances
// (`vesk::Instance`) that run the network on float tensors (`vesk::Data`).
//
// Nothing in this header throws on bad input: failures come back as an empty pointer with an
// error text (loading) or as an `orvanta::AiStatus` (instances). Only memory exhaustion while
// allocating a tensor may raise std::bad_alloc.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvanta {

// Status codes carried by AiStatus.
enum AiStatusCode : int32_t {
    kAiOk = 0,
    // The network does not fit the instance configuration (input name, shape, data type or an
    // output name that the network lacks).
    kAiNotFit = 0x9000,
    // A run or reshape request is malformed (missing input, wrong shape, wrong element count).
    kAiBadRequest = 0x9001,
    // The network raised an error while running.
    kAiRunFailed = 0x9002,
    // A configuration value this engine does not offer (device, precision, ...).
    kAiNotSupported = 0x9003,
};

// Outcome of an engine operation: a severity, the status code (the second 32-bit member) and a
// text for people.
class AiStatus {
public:
    AiStatus() = default;
    AiStatus(int32_t code, std::string description)
        : severity_(code == kAiOk ? 0 : 1), code_(code), description_(std::move(description)) {}

    bool IsOk() const { return code_ == kAiOk; }
    int32_t Code() const { return code_; }
    const std::string& Description() const { return description_; }

private:
    int32_t severity_ = 0;  // 0 success, 1 error
    int32_t code_ = kAiOk;
    std::string description_ = "ok";
};

}  // namespace orvanta

namespace vesk {

// Result code of VeskFactory::Create; the error string carries the details.
enum class Code : int32_t {
    kSuccess = 0,
    kInvalidConfig = 1,    // null or unsupported configuration values
    kInvalidManifest = 2,  // manifest is not valid JSON or misses a field
    kPairMismatch = 3,     // manifest does not match its network
    kInvalidNetwork = 4,   // network bytes could not be read
};

enum class DataType : int32_t { kFloat32 = 6 };

// 16: OpenCV's own CPU backend with layer fusion (the default); 32: the same backend with
// fusion off, a conservative fallback for networks that the fused graph cannot run.
enum class DeviceType : int32_t { kCpu = 16, kCpuNoFusion = 32 };

enum class EngineType : int32_t { kDefault = 0 };
enum class ModelType : int32_t { kOnnxPair = 1 };
enum class NetworkType : int32_t { kDefault = 0 };
enum class Precision : int32_t { kFloat32 = 1 };
enum class PowerMode : int32_t { kDefault = 0 };

// Model files may be enciphered on other platforms; this engine reads plain pairs only, so a
// configuration with a key is refused.
struct CipherConfig {
    std::string key;
};

// A model pair read from memory: the network (ONNX bytes) and its JSON manifest.
class ModelConfigV2 {
public:
    static std::shared_ptr<ModelConfigV2> Create(std::shared_ptr<std::string> network,
                                                 std::shared_ptr<std::string> manifest,
                                                 std::shared_ptr<CipherConfig> cipher,
                                                 bool encrypted);

    const std::shared_ptr<std::string>& network() const { return network_; }
    const std::shared_ptr<std::string>& manifest() const { return manifest_; }
    const std::shared_ptr<CipherConfig>& cipher() const { return cipher_; }
    bool encrypted() const { return encrypted_; }

private:
    ModelConfigV2() = default;

    std::shared_ptr<std::string> network_;
    std::shared_ptr<std::string> manifest_;
    std::shared_ptr<CipherConfig> cipher_;
    bool encrypted_ = false;
};

// The older form of a model pair: both files by value.
struct ModelConfig {
    ModelConfig() = default;
    ModelConfig(std::string network_bytes, std::string manifest_bytes, EngineType engine,
                ModelType model, CipherConfig cipher_config = CipherConfig())
        : network(std::move(network_bytes)),
          manifest(std::move(manifest_bytes)),
          engine_type(engine),
          model_type(model),
          cipher(std::move(cipher_config)) {}

    std::string network;
    std::string manifest;
    EngineType engine_type = EngineType::kDefault;
    ModelType model_type = ModelType::kOnnxPair;
    CipherConfig cipher;
};

struct InputConfig {
    InputConfig() = default;
    InputConfig(std::vector<int> input_shape, DataType type)
        : shape(std::move(input_shape)), data_type(type) {}

    std::vector<int> shape;
    DataType data_type = DataType::kFloat32;
};

struct InstanceConfig {
    InstanceConfig() = default;
    InstanceConfig(std::map<std::string, InputConfig> input_configs,
                   std::vector<std::string> output_names, NetworkType network, DeviceType device,
                   int threads, Precision precision_value, PowerMode power)
        : inputs(std::move(input_configs)),
          outputs(std::move(output_names)),
          network_type(network),
          device_type(device),
          num_threads(threads),
          precision(precision_value),
          power_mode(power) {}

    std::map<std::string, InputConfig> inputs;
    std::vector<std::string> outputs;
    NetworkType network_type = NetworkType::kDefault;
    DeviceType device_type = DeviceType::kCpu;
    // Threads one Run may use (values below 1 count as 1).
    int num_threads = 1;
    Precision precision = Precision::kFloat32;
    PowerMode power_mode = PowerMode::kDefault;
};

// A dense tensor in shape order (row-major). A tensor made from a shape owns a zeroed buffer;
// a shape with a negative entry or too many elements gives a tensor without buffer
// (GetData() == nullptr), which Run refuses.
class Data {
public:
    Data(DataType type, std::vector<int> shape);
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    ~Data();

    void* GetData() { return data_; }
    const void* GetData() const { return data_; }
    const std::vector<int>& GetShape() const { return shape_; }
    DataType GetDataType() const { return type_; }
    // Number of elements that the buffer holds (0 without buffer).
    size_t GetElementCount() const { return count_; }

private:
    friend struct DataAccess;  // lets the engine wrap its own output buffers without a copy
    Data(DataType type, std::vector<int> shape, void* data, size_t count,
         std::shared_ptr<void> owner);

    DataType type_;
    std::vector<int> shape_;
    void* data_ = nullptr;
    size_t count_ = 0;
    std::shared_ptr<void> owner_;
};

using DataMap = std::map<std::string, std::shared_ptr<Data>>;
using ShapeMap = std::map<std::string, std::vector<int>>;

// A running network. The outputs of a run stay valid until the next Run on the same instance
// (a Reshape leaves them alone); a failed run leaves the output map empty. Not safe for
// concurrent use.
class Instance {
public:
    virtual orvanta::AiStatus Run(const DataMap& inputs) = 0;
    virtual orvanta::AiStatus Reserved();  // kept free; answers kAiNotSupported
    virtual DataMap& GetOutputs() = 0;
    virtual orvanta::AiStatus Reshape(const ShapeMap& shapes) = 0;
    virtual ~Instance();

protected:
    Instance() = default;
};

// An engine object made from one model pair; it only makes instances, which live on without it.
class Vesk {
public:
    virtual orvanta::AiStatus CreateInstance(const InstanceConfig& config,
                                             std::shared_ptr<Instance>& instance) = 0;
    virtual ~Vesk();

protected:
    Vesk() = default;
};

class VeskFactory {
public:
    // Empty pointer on failure; then `error` says which file or field is wrong.
    static std::shared_ptr<Vesk> Create(Code& code, std::string& error,
                                        const std::shared_ptr<ModelConfigV2>& config);
    static std::shared_ptr<Vesk> Create(const ModelConfig& config);
};

}  // namespace vesk
