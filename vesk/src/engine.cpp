/*
 * Turns a model pair held in memory into an engine object that makes instances. Both
 * VeskFactory::Create forms refuse unsupported configurations first and then hand the bytes to
 * load_pair, which stops at the first failed check and leaves its code and text in a LoadResult.
 * Exceptions raised on the way end as an empty pointer. The engine keeps the network bytes, not a
 * parsed network, and each CreateInstance call passes them on.
 */
#include <exception>
#include <memory>
#include <string>

#include "manifest.h"
#include "onnx_check.h"
#include "opencv_instance.h"
#include "sha256.h"
#include "vesk/vesk.h"

namespace vesk {
namespace {

constexpr char kPairPrefix[] = "model pair: ";

// An engine object: one verified model pair, from which instances are built.
class OpenCvVesk final : public Vesk {
public:
    OpenCvVesk(std::shared_ptr<const std::string> network, Manifest manifest)
        : network_(std::move(network)), manifest_(std::move(manifest)) {}

    orvanta::AiStatus CreateInstance(const InstanceConfig& config,
                                     std::shared_ptr<Instance>& instance) override {
        return create_opencv_instance(network_, manifest_, config, instance);
    }

private:
    // Shared with the instances, which may need the bytes again after the engine is gone.
    std::shared_ptr<const std::string> network_;
    Manifest manifest_;
};

struct LoadResult {
    Code code = Code::kSuccess;
    std::string error;
};

// Keeps a many-line exception text to one line; without a line break find gives npos and the whole
// text comes back.
std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Checks the pair in the order that gives the clearest text: the manifest, then that it
// belongs to these network bytes (before any parsing of them), then the network itself.
std::shared_ptr<Vesk> load_pair(std::shared_ptr<const std::string> network,
                                const std::string& manifest_bytes, LoadResult& result) {
    Manifest manifest;
    std::string error;
    if (!parse_manifest(manifest_bytes, manifest, error)) {
        result = {Code::kInvalidManifest, kPairPrefix + error};
        return nullptr;
    }
    if (network->empty()) {
        result = {Code::kInvalidNetwork, std::string(kPairPrefix) + "network file is empty"};
        return nullptr;
    }
    // A plain string comparison, so both hex texts must use the same letter case.
    if (sha256_hex(*network) != manifest.sha256) {
        result = {Code::kPairMismatch,
                  std::string(kPairPrefix) + "manifest does not match its network (sha256)"};
        return nullptr;
    }
    if (!check_onnx_structure(*network, error)) {
        result = {Code::kInvalidNetwork, kPairPrefix + ("network could not be read: " + error)};
        return nullptr;
    }
    try {
        // Parses the network with OpenCV and throws when that fails, hence the handlers below; an
        // empty text means that the manifest's names were found.
        error = missing_manifest_name(*network, manifest);
    } catch (const std::exception& e) {
        result = {Code::kInvalidNetwork,
                  std::string(kPairPrefix) + "network could not be read: " + first_line(e.what())};
        return nullptr;
    } catch (...) {
        result = {Code::kInvalidNetwork, std::string(kPairPrefix) + "network could not be read"};
        return nullptr;
    }
    if (!error.empty()) {
        result = {Code::kPairMismatch, kPairPrefix + error};
        return nullptr;
    }
    return std::make_shared<OpenCvVesk>(std::move(network), std::move(manifest));
}

// A cipher object with an empty key counts as no cipher, and so does a null pointer.
bool cipher_requested(const CipherConfig* cipher, bool encrypted) {
    return encrypted || (cipher && !cipher->key.empty());
}

}  // namespace

std::shared_ptr<ModelConfigV2> ModelConfigV2::Create(std::shared_ptr<std::string> network,
                                                     std::shared_ptr<std::string> manifest,
                                                     std::shared_ptr<CipherConfig> cipher,
                                                     bool encrypted) {
    // The constructor is private, so make_shared cannot reach it. Null pointers are stored as
    // given and refused later by VeskFactory::Create.
    std::shared_ptr<ModelConfigV2> config(new ModelConfigV2());
    config->network_ = std::move(network);
    config->manifest_ = std::move(manifest);
    config->cipher_ = std::move(cipher);
    config->encrypted_ = encrypted;
    return config;
}

Vesk::~Vesk() = default;

std::shared_ptr<Vesk> VeskFactory::Create(Code& code, std::string& error,
                                          const std::shared_ptr<ModelConfigV2>& config) {
    LoadResult result;
    std::shared_ptr<Vesk> engine;
    try {
        // Must stay the first test, since the later branches dereference config and its strings.
        if (!config || !config->network() || !config->manifest()) {
            result = {Code::kInvalidConfig, std::string(kPairPrefix) + "no model bytes given"};
        } else if (cipher_requested(config->cipher().get(), config->encrypted())) {
            result = {Code::kInvalidConfig,
                      std::string(kPairPrefix) + "enciphered model files are not supported"};
        } else {
            // The network string is shared with the caller's configuration, not copied, so it must
            // not change once its hash has been checked.
            engine = load_pair(config->network(), *config->manifest(), result);
        }
    } catch (...) {  // memory exhaustion while copying or hashing
        engine.reset();
        result = {Code::kInvalidConfig, std::string(kPairPrefix) + "out of memory"};
    }
    code = result.code;
    error = result.error;
    return engine;
}

// Copies the network, so the caller's configuration may change or go away afterwards. The
// LoadResult is dropped here: the caller learns that loading failed, not why.
std::shared_ptr<Vesk> VeskFactory::Create(const ModelConfig& config) {
    if (config.engine_type != EngineType::kDefault || config.model_type != ModelType::kOnnxPair ||
        cipher_requested(&config.cipher, false)) {
        return nullptr;
    }
    try {
        LoadResult result;
        return load_pair(std::make_shared<const std::string>(config.network), config.manifest,
                         result);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace vesk
