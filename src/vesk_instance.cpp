/*
 * Turns a pair of in-memory model strings into a ready engine instance in three stages: model
 * configuration, engine, instance. The configuration helper supplies the CPU request, and the
 * thread count is filled in afterwards. A failure at any stage writes its own code to the shared
 * status record and returns an empty pointer, so a caller tests the pointer first and then reads
 * the record.
 */
#include "vesk_instance.h"

#include <map>
#include <utility>

#include "code.h"

vesk::InstanceConfig instance_config(const std::vector<int>& input_shape,
                                     const std::vector<std::string>& outputs) {
    std::map<std::string, vesk::InputConfig> inputs;
    inputs["input"] = vesk::InputConfig(input_shape, vesk::DataType::kFloat32);
    return vesk::InstanceConfig(inputs, outputs, vesk::NetworkType::kDefault,
                                vesk::DeviceType::kCpu, 1, vesk::Precision::kFloat32,
                                vesk::PowerMode::kDefault);
}

// A macro rather than a function, so that __LINE__ gives the line of the failing step.
#define LORVANE_REPORT_INIT(code, text)                                                          \
    get_run_status()->set_error(source_base_name(__FILE__), __LINE__, "init_vesk_model", (code), \
                                (text))

std::shared_ptr<vesk::Instance> init_vesk_model(std::string first, std::string second,
                                                std::vector<int> input_shape,
                                                std::vector<std::string> outputs, int n) {
    // Zero and negative counts become 1: n = -2 gives one thread, n = 4 gives four.
    const int threads = n > 0 ? n : 1;
    try {
        auto config = vesk::ModelConfigV2::Create(std::make_shared<std::string>(std::move(first)),
                                                  std::make_shared<std::string>(std::move(second)),
                                                  std::shared_ptr<vesk::CipherConfig>(), false);
        vesk::Code code = vesk::Code::kSuccess;
        std::string error;
        std::shared_ptr<vesk::Vesk> engine = vesk::VeskFactory::Create(code, error, config);
        if (!engine) {
            LORVANE_REPORT_INIT(4, error);
            return nullptr;
        }
        vesk::InstanceConfig instance_request = instance_config(input_shape, outputs);
        instance_request.num_threads = threads;
        std::shared_ptr<vesk::Instance> instance;
        engine->CreateInstance(instance_request, instance);
        // The pointer, not the returned status, decides on the second attempt, which changes only
        // the device type. If that fails too, the recorded text describes the second attempt.
        if (!instance) {
            instance_request.device_type = vesk::DeviceType::kCpuNoFusion;
            const orvanta::AiStatus status = engine->CreateInstance(instance_request, instance);
            if (!instance) {
                LORVANE_REPORT_INIT(5, "vesk: " + status.Description());
                return nullptr;
            }
        }
        return instance;
    } catch (...) {
        LORVANE_REPORT_INIT(6, "Init model failed");
        return nullptr;
    }
}
