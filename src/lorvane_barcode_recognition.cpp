#include "lorvane_barcode_recognition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <utility>

#include "code.h"
#include "lorvane_model_set.h"
#include "models/dbcls.h"
#include "models/model.h"
#include "models/ssd.h"
#include "vesk/vesk.h"
#include "vesk_instance.h"

// The engine's list of loaded models: position 0 the label detector, 1 the region model.
class CLorvane_barcode_recognition::ModelImp {
public:
    void add_models(std::shared_ptr<Model> detector, std::shared_ptr<Model> region_model) {
        models.push_back(detector);
        models.push_back(region_model);
    }

    std::vector<std::shared_ptr<Model>> models;
    // Why the latest init through any handle could not make an engine instance; empty otherwise.
    std::string init_failure;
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

// One request at a time per process: the status record and OpenCV's thread count are
// process-wide, so init, run and get_status on any engine objects wait for each other.
std::mutex& request_lock() {
    static std::mutex lock;
    return lock;
}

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
    const std::lock_guard<std::mutex> request(request_lock());
    const auto [result, total] = run_timed(imp.get(), &input.image, &ret);
    get_run_status()->set_time("total", Json::Value(format_ms(total)));
    copy_status(ret);
    return result;
}

int CLorvane_barcode_recognition::run(cv::Mat& image, barcode_ret& ret) {
    const std::lock_guard<std::mutex> request(request_lock());
    const auto [result, total] = run_timed(imp.get(), &image, &ret);
    get_run_status()->set_time("total", Json::Value(total));
    copy_status(ret);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Model loading and the load probe

namespace {

std::vector<int> input_shape_of(const lorvane_model_pair& pair) {
    return {pair.input_shape.begin(), pair.input_shape.end()};
}

std::vector<std::string> outputs_of(const lorvane_model_pair& pair) {
    return {pair.outputs.begin(), pair.outputs.begin() + pair.output_count};
}

// Reads one model file whole. Only a regular file is read: a FIFO would block and a device such
// as /dev/zero never ends, so both are refused before any byte is read. The file is opened
// without blocking and checked on the open descriptor, so it cannot be swapped in between.
bool read_regular_file(const std::string& path, std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok) {
        bytes.clear();
        bytes.reserve(static_cast<std::size_t>(info.st_size));
        char chunk[1 << 16];
        for (;;) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got == 0) break;
            if (got < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return ok;
}

// Reads every file whole, in order. False as soon as one cannot be read (missing, unreadable, a
// folder or not a regular file); `contents` then holds the files read before it.
bool read_model_files(const std::vector<std::string>& paths, std::vector<std::string>& contents) {
    for (const std::string& path : paths) {
        std::string bytes;
        if (!read_regular_file(path, bytes)) return false;
        contents.push_back(std::move(bytes));
    }
    return true;
}

// The text of the engine-loading failure that init_vesk_model recorded, without the line's
// "[file:line function]:" prefix.
std::string recorded_engine_failure() {
    const std::string& line = get_run_status()->message;
    const std::size_t end = line.find("]:");
    return end == std::string::npos ? line : line.substr(end + 2);
}

}  // namespace

int CLorvane_barcode_recognition::init(std::vector<std::string> model_files, int n,
                                       model_init_ret& ret) {
    const std::lock_guard<std::mutex> request(request_lock());
    if (imp) imp->init_failure.clear();
    std::vector<std::string> contents;
    try {
        if (model_files.size() != kLorvaneModelFileCount) {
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

    std::shared_ptr<vesk::Instance> instances[kLorvaneModelPairs.size()];
    for (std::size_t i = 0; i < kLorvaneModelPairs.size(); ++i) {
        const lorvane_model_pair& pair = kLorvaneModelPairs[i];
        instances[i] = init_vesk_model(contents[2 * i], contents[2 * i + 1], input_shape_of(pair),
                                       outputs_of(pair), n);
        if (!instances[i]) {
            if (imp) imp->init_failure = std::string(pair.name) + ": " + recorded_engine_failure();
            return 1;
        }
    }

    // Each model is owned by a shared pointer made for its own class: Model has no virtual
    // destructor.
    std::shared_ptr<Model> detector = std::shared_ptr<SSD>(new SSD(instances[0]));
    std::shared_ptr<Model> region_model =
        std::shared_ptr<DBCLS>(new DBCLS(instances[1], instances[2]));
    if (!imp) {
        ret.code = 7;
        ret.message = "Init unknown error";
        return 1;
    }
    imp->add_models(detector, region_model);
    return 0;
}

std::string CLorvane_barcode_recognition::init_failure() const {
    const std::lock_guard<std::mutex> request(request_lock());
    return imp ? imp->init_failure : std::string();
}

int CLorvane_barcode_recognition::get_status(std::vector<std::string> model_files) {
    const std::lock_guard<std::mutex> request(request_lock());
    std::vector<std::string> contents;
    try {
        if (model_files.size() != kLorvaneModelFileCount) throw -1;
        if (!read_model_files(model_files, contents)) throw -1;
    } catch (int) {
        return 0;
    }
    const lorvane_model_pair& detector = kLorvaneModelPairs[0];
    const vesk::ModelConfig config(contents[0], contents[1], vesk::EngineType::kDefault,
                                   vesk::ModelType::kOnnxPair, vesk::CipherConfig());
    std::shared_ptr<vesk::Vesk> engine = vesk::VeskFactory::Create(config);
    if (!engine) return 0;
    std::shared_ptr<vesk::Instance> instance;
    const orvanta::AiStatus status = engine->CreateInstance(
        instance_config(input_shape_of(detector), outputs_of(detector)), instance);
    if (status.Code() == orvanta::kAiNotFit) return 0;
    return instance ? 1 : 0;
}
