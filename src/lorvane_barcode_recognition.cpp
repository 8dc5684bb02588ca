#include "lorvane_barcode_recognition.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <utility>

#include "code.h"
#include "model_loading.h"
#include "models/dbcls.h"
#include "models/model.h"
#include "models/ssd.h"
#include "vesk/vesk.h"

// The engine's list of loaded models: position 0 the label detector, 1 the region model.
class CLorvane_barcode_recognition::ModelImp {
public:
    void add_models(std::shared_ptr<Model> detector, std::shared_ptr<Model> region_model) {
        models.push_back(detector);
        models.push_back(region_model);
    }

    std::vector<std::shared_ptr<Model>> models;
};

CLorvane_barcode_recognition::CLorvane_barcode_recognition() : imp(new ModelImp) {
    std::cout << "Beginning Lorvane Barcode Recognition Engine..." << std::endl;
}

CLorvane_barcode_recognition::CLorvane_barcode_recognition(
    const CLorvane_barcode_recognition& other) = default;
CLorvane_barcode_recognition::CLorvane_barcode_recognition(
    CLorvane_barcode_recognition&& other) noexcept = default;
CLorvane_barcode_recognition& CLorvane_barcode_recognition::operator=(
    const CLorvane_barcode_recognition& other) = default;
CLorvane_barcode_recognition& CLorvane_barcode_recognition::operator=(
    CLorvane_barcode_recognition&& other) noexcept = default;
CLorvane_barcode_recognition::~CLorvane_barcode_recognition() = default;

// ---------------------------------------------------------------------------------------------
// Recognition entry

namespace {

// Resets the status record, runs the pipeline on the engine's models and times the whole call.
// Returns the pipeline's result and the total time in milliseconds.
std::pair<int, double> run_timed(const CLorvane_barcode_recognition::ModelImp* imp, cv::Mat* image,
                                 barcode_ret* ret) {
    run_status* status = get_run_status();
    status->reset();
    const double start = (double)cv::getTickCount();
    int result = 1;
    if (!imp) {
        status->set_error(source_base_name(__FILE__), __LINE__, "run", kModelsNotLoaded,
                          kModelsNotLoadedText);
    } else {
        std::vector<std::shared_ptr<Model>> local = imp->models;
        result = run_pipeline(2, local, image, ret);
    }
    return {result, elapsed_ms(start)};
}

void copy_status(barcode_ret& ret) {
    run_status* status = get_run_status();
    ret.code = status->code;
    ret.message = status->message;
    ret.info = status->info.to_json_text();
    ret.result = status->result.to_json_text();
}

}  // namespace

int CLorvane_barcode_recognition::run(barcode_input& input, barcode_ret& ret) {
    const auto [result, total] = run_timed(imp.get(), &input.image, &ret);
    get_run_status()->set_time("total", Json::Value(format_ms(total)));
    copy_status(ret);
    return result;
}

int CLorvane_barcode_recognition::run(cv::Mat& image, barcode_ret& ret) {
    const auto [result, total] = run_timed(imp.get(), &image, &ret);
    get_run_status()->set_time("total", Json::Value(total));
    copy_status(ret);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Model loading and the load probe

namespace {

constexpr std::size_t kModelFileCount = 6;
constexpr std::int32_t kStatusNotFit = 0x9000;

// The networks' input shapes and output names, pair by pair.
const std::vector<int> kDetectorShape{1, 3, 300, 300};
const std::vector<std::string> kDetectorOutputs{"scores", "boxes"};
const std::vector<int> kSegmentationShape{1, 3, 576, 576};
const std::vector<std::string> kSegmentationOutputs{"out", "neck_out"};
const std::vector<int> kClassifierShape{1, 32, 15, 15};
const std::vector<std::string> kClassifierOutputs{"out"};

// Reads every file whole, in order. False as soon as one cannot be read (missing, unreadable or a
// folder); `contents` then holds the files read before it.
bool read_model_files(const std::vector<std::string>& paths, std::vector<std::string>& contents) {
    for (const std::string& path : paths) {
        // A folder opens like a file on POSIX but cannot be read: refuse it up front.
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) return false;
        std::ifstream file(path, std::ios::binary);
        if (!file.is_open()) return false;
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (file.bad()) return false;
        contents.push_back(std::move(bytes));
    }
    return true;
}

vesk::InstanceConfig instance_config(const std::vector<int>& input_shape,
                                     const std::vector<std::string>& outputs) {
    std::map<std::string, vesk::InputConfig> inputs;
    inputs["input"] = vesk::InputConfig(input_shape, vesk::DataType(6));
    return vesk::InstanceConfig(inputs, outputs, vesk::NetworkType(0), vesk::DeviceType(16), 1,
                                vesk::Precision(1), vesk::PowerMode(0));
}

#define LORVANE_REPORT_INIT(code, text)                                                          \
    get_run_status()->set_error(source_base_name(__FILE__), __LINE__, "init_vesk_model", (code), \
                                (text))

}  // namespace

std::shared_ptr<vesk::Instance> init_vesk_model(std::string first, std::string second,
                                                std::vector<int> input_shape,
                                                std::vector<std::string> outputs, int n) {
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
        if (!instance) {
            instance_request.device_type = vesk::DeviceType(32);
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

int CLorvane_barcode_recognition::init(std::vector<std::string> model_files, int n,
                                       model_init_ret& ret) {
    std::vector<std::string> contents;
    try {
        if (model_files.size() != kModelFileCount) {
            ret.code = 2;
            ret.message = "Model files not equal to 6";
            throw -1;
        }
        if (!read_model_files(model_files, contents)) {
            ret.code = 3;
            ret.message = "Model file does not exist";
            throw -1;
        }
    } catch (int) {
        return 1;
    }

    auto ssd_instance =
        init_vesk_model(contents[0], contents[1], kDetectorShape, kDetectorOutputs, n);
    if (!ssd_instance) return 1;
    auto db_instance =
        init_vesk_model(contents[2], contents[3], kSegmentationShape, kSegmentationOutputs, n);
    if (!db_instance) return 1;
    auto cls_instance =
        init_vesk_model(contents[4], contents[5], kClassifierShape, kClassifierOutputs, n);
    if (!cls_instance) return 1;

    // Each model is owned by a shared pointer made for its own class: Model has no virtual
    // destructor.
    std::shared_ptr<Model> detector = std::shared_ptr<SSD>(new SSD(ssd_instance));
    std::shared_ptr<Model> region_model =
        std::shared_ptr<DBCLS>(new DBCLS(db_instance, cls_instance));
    if (!imp) {
        ret.code = 7;
        ret.message = "Init unknown error";
        return 1;
    }
    imp->add_models(detector, region_model);
    return 0;
}

int CLorvane_barcode_recognition::get_status(std::vector<std::string> model_files) {
    std::vector<std::string> contents;
    try {
        if (model_files.size() != kModelFileCount) throw -1;
        if (!read_model_files(model_files, contents)) throw -1;
    } catch (int) {
        return 0;
    }
    const vesk::ModelConfig config(contents[0], contents[1], vesk::EngineType(0),
                                   vesk::ModelType(1), vesk::CipherConfig());
    std::shared_ptr<vesk::Vesk> engine = vesk::VeskFactory::Create(config);
    if (!engine) return 0;
    std::shared_ptr<vesk::Instance> instance;
    const orvanta::AiStatus status =
        engine->CreateInstance(instance_config(kDetectorShape, kDetectorOutputs), instance);
    if (status.Code() == kStatusNotFit) return 0;
    return instance ? 1 : 0;
}
