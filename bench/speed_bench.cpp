// The pipeline with the project's model set against zxing-cpp alone on the whole photo (Code 128,
// try harder, on the grey image, as lorvane_evaluate runs it), on the shared 12 MP label photos and
// the 640 x 480 ticket photos, in one run. Every figure is a counter in milliseconds per photo: the
// median over the iterations for each photo, averaged over the photos. The ratios compare figures
// of the same run.
//
//   speed/<set>   "total", "ssd", "db" and the decoder times of the engine's own record, the
//                 whole-photo zxing-cpp time and the ratio total / zxing-cpp, on one thread; the
//                 same two in thread CPU time (the *_cpu counters), steadier on a busy machine.
//   stages/<set>  the same photos stage by stage, by calling the models' steps one at a time.
//   threads/n     "total" on the 12 MP photos with the engine and OpenCV on n threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "code.h"
#include "decoding/decoders.h"
#include "expected_photos.h"
#include "lorvane_barcode_recognition.h"
#include "models/dbcls.h"
#include "models/ssd.h"
#include "vesk_instance.h"
#include "whole_photo_zxing.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the calling thread in milliseconds: on a shared machine it leaves out the time the
// thread waited for a core, which wall time counts.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) * 1e-6;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> model_files() {
    std::vector<std::string> files;
    for (const char* name : {"detector.onnx", "detector.json", "segmentation.onnx",
                             "segmentation.json", "classifier.onnx", "classifier.json"}) {
        files.push_back((fs::path(LORVANE_MODELS_DIR) / name).string());
    }
    return files;
}

// The photos named in a folder's expected.tsv, decoded once with their EXIF orientation applied
// (as the hosts read them). Empty when the folder is absent.
const std::vector<cv::Mat>& photos(const std::string& folder) {
    static std::map<std::string, std::vector<cv::Mat>> cache;
    auto found = cache.find(folder);
    if (found != cache.end()) return found->second;
    std::vector<cv::Mat>& list = cache[folder];
    const fs::path dir = fs::path(LORVANE_SHARED_DIR) / "testdata" / folder;
    for (const ExpectedPhoto& expected : read_expected_photos(dir)) {
        cv::Mat photo = cv::imread(expected.path.string(), cv::IMREAD_COLOR);
        if (!photo.empty()) list.push_back(photo);
    }
    return list;
}

// Samples per stage and photo; the figure of a stage is the mean over photos of each photo's
// median.
class StageTimes {
public:
    void add(const std::string& stage, size_t photo, double ms) {
        std::vector<std::vector<double>>& per_photo = samples_[stage];
        if (per_photo.size() <= photo) per_photo.resize(photo + 1);
        per_photo[photo].push_back(ms);
    }

    double figure(const std::string& stage) const {
        const auto found = samples_.find(stage);
        if (found == samples_.end()) return 0.0;
        double sum = 0.0;
        size_t count = 0;
        for (std::vector<double> values : found->second) {
            if (values.empty()) continue;
            std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
            sum += values[values.size() / 2];
            ++count;
        }
        return count ? sum / double(count) : 0.0;
    }

    void report(benchmark::State& state) const {
        for (const auto& entry : samples_) state.counters[entry.first] = figure(entry.first);
    }

private:
    std::map<std::string, std::vector<std::vector<double>>> samples_;
};

// The engine and OpenCV on `threads` threads; the old OpenCV count comes back afterwards.
class Engine {
public:
    explicit Engine(int threads) : previous_threads_(cv::getNumThreads()) {
        cv::setNumThreads(threads);
        model_init_ret ret;
        loaded_ = engine_.init(model_files(), threads, ret) == 0;
    }
    ~Engine() { cv::setNumThreads(previous_threads_); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    bool loaded() const { return loaded_; }
    CLorvane_barcode_recognition& engine() { return engine_; }

private:
    int previous_threads_;
    bool loaded_ = false;
    CLorvane_barcode_recognition engine_;
};

// A stage time of the status record: one "12.34" string, or the sum of an array of them.
double record_ms(const Json::Value& value) {
    if (!value.isArray()) return std::atof(value.asCString());
    double sum = 0.0;
    for (const Json::Value& entry : value) sum += std::atof(entry.asCString());
    return sum;
}

// One engine request; "total" and the pipeline's own keys go to `times` under `photo`.
bool timed_request(CLorvane_barcode_recognition& engine, const cv::Mat& photo, size_t index,
                   StageTimes* times) {
    barcode_input input;
    input.image = photo;
    barcode_ret ret;
    const double cpu_start = thread_cpu_ms();
    engine.run(input, ret);
    times->add("total_cpu", index, thread_cpu_ms() - cpu_start);
    // The record itself rather than ret.info: the same values without parsing the text.
    const Json::Value& info = get_run_status()->info.root;
    for (const char* key : {"total", "ssd", "db", "zxing", "zbar"}) {
        if (info.isMember(key)) times->add(key, index, record_ms(info[key]));
    }
    return ret.code == 0 && !ret.text.empty();
}

bool have_photos(benchmark::State& state, const std::vector<cv::Mat>& list) {
    if (!list.empty()) return true;
    state.SkipWithError("no photos in ../shared/testdata");
    return false;
}

void speed(benchmark::State& state, const std::string& folder) {
    const std::vector<cv::Mat>& list = photos(folder);
    if (!have_photos(state, list)) return;
    Engine engine(1);
    if (!engine.loaded()) return state.SkipWithError("the model set did not load");
    StageTimes times, discarded;
    for (size_t i = 0; i < list.size(); ++i) timed_request(engine.engine(), list[i], i, &discarded);
    int read = 0;
    for (auto _ : state) {
        read = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            read += timed_request(engine.engine(), list[i], i, &times);
            const Clock::time_point start = Clock::now();
            const double cpu_start = thread_cpu_ms();
            benchmark::DoNotOptimize(read_whole_photo_code128(list[i]).size());
            times.add("zxing_whole_cpu", i, thread_cpu_ms() - cpu_start);
            times.add("zxing_whole", i, ms_since(start));
        }
    }
    times.report(state);
    state.counters["photos"] = double(list.size());
    state.counters["read"] = read;
    state.counters["total_per_zxing_whole"] = times.figure("total") / times.figure("zxing_whole");
    state.counters["total_cpu_per_zxing_whole_cpu"] =
        times.figure("total_cpu") / times.figure("zxing_whole_cpu");
}

// The models' steps one by one, in the pipeline's order, on one thread.
class Steps {
public:
    Steps() : previous_threads_(cv::getNumThreads()) {
        cv::setNumThreads(1);
        const std::vector<std::string> files = model_files();
        auto ssd = init_vesk_model(read_bytes(files[0]), read_bytes(files[1]), {1, 3, 300, 300},
                                   {"scores", "boxes"}, 1);
        auto db = init_vesk_model(read_bytes(files[2]), read_bytes(files[3]), {1, 3, 576, 576},
                                  {"out", "neck_out"}, 1);
        auto cls = init_vesk_model(read_bytes(files[4]), read_bytes(files[5]), {1, 32, 15, 15},
                                   {"out"}, 1);
        if (ssd && db && cls) {
            detector_ = std::make_shared<SSD>(ssd);
            regions_ = std::make_shared<DBCLS>(db, cls);
        }
    }
    ~Steps() { cv::setNumThreads(previous_threads_); }
    Steps(const Steps&) = delete;
    Steps& operator=(const Steps&) = delete;

    bool loaded() const { return detector_ && regions_; }

    // One photo through every step; false when a step found nothing to hand on.
    bool run(const cv::Mat& photo, size_t index, StageTimes* times) {
        cv::Mat image = photo;
        Clock::time_point start = Clock::now();
        std::map<std::string, std::shared_ptr<vesk::Data>> ssd_inputs;
        detector_->preprocess_ssd(image, ssd_inputs);
        times->add("ssd_fill", index, ms_since(start));

        start = Clock::now();
        std::map<std::string, tensor_view> ssd_outputs;
        if (detector_->infer_ssd(ssd_inputs, ssd_outputs) != 0) return false;
        times->add("ssd_infer", index, ms_since(start));

        start = Clock::now();
        std::vector<std::vector<int>> boxes;
        std::vector<float> scores;
        detector_->postprocess_ssd(ssd_outputs["boxes"].data, ssd_outputs["scores"].data, boxes,
                                   scores, float(image.cols), float(image.rows));
        times->add("ssd_post", index, ms_since(start));
        if (boxes.empty()) return false;

        // The best box, widened by 5 % and clamped, as the pipeline cuts the label.
        const std::vector<int>& box = boxes[argsort(scores, true)[0]];
        const int w = box[2] - box[0], h = box[3] - box[1];
        cv::Rect label_box(
            cv::Point(std::max(0, int(box[0] - w * 0.05)), std::max(0, int(box[1] - h * 0.05))),
            cv::Point(std::min(image.cols, int(box[2] + w * 0.05)),
                      std::min(image.rows, int(box[3] + h * 0.05))));
        cv::Mat label = image(label_box);

        start = Clock::now();
        DBCLS::InputMap db_inputs;
        regions_->preprocess_db(label, db_inputs);
        times->add("db_fill", index, ms_since(start));
        if (db_inputs.empty()) return false;

        start = Clock::now();
        DBCLS::OutputMap db_outputs;
        if (regions_->infer_db(db_inputs, db_outputs) != 0) return false;
        times->add("db_infer", index, ms_since(start));

        start = Clock::now();
        std::vector<std::vector<cv::Point>> quads;
        std::vector<float> region_scores;
        const tensor_view& out = db_outputs["out"];
        regions_->postprocess_db(out.data, out.shape, quads, region_scores,
                                 {label.cols, label.rows});
        times->add("db_post", index, ms_since(start));

        start = Clock::now();
        const tensor_view& neck_out = db_outputs["neck_out"];
        std::vector<DBCLS::InputMap> cls_inputs;
        regions_->make_cls_inputs(neck_out.data, neck_out.shape, quads, label.cols, label.rows,
                                  cls_inputs);
        std::vector<std::vector<float>> probs;
        for (const DBCLS::InputMap& cls_input : cls_inputs) {
            DBCLS::OutputMap cls_outputs;
            if (regions_->infer_cls(cls_input, cls_outputs) != 0) return false;
            probs.push_back(softmax_pair(cls_outputs["out"].data[0], cls_outputs["out"].data[1]));
        }
        times->add("cls", index, ms_since(start));

        // Every region warped, as the crops were first made, and the first region the decoding
        // loop visits (the largest selected one) warped alone.
        start = Clock::now();
        std::vector<cv::Mat> crops;
        crop_quads(label, quads, &crops);
        times->add("warp_all", index, ms_since(start));
        std::vector<int> sizes;
        for (const cv::Mat& crop : crops) sizes.push_back(crop.rows * crop.cols);
        int first = -1;
        for (int i : argsort(sizes, true)) {
            if (probs[i][0] > 0.5f) {
                first = i;
                break;
            }
        }
        if (first < 0) return false;
        start = Clock::now();
        std::vector<cv::Mat> first_crop;
        crop_quads(label, {quads[first]}, &first_crop);
        times->add("warp_first", index, ms_since(start));

        start = Clock::now();
        std::vector<int> types{128};
        std::vector<std::string> texts;
        std::vector<int> checks;
        decode_zxing(&first_crop[0], &texts, &checks, &types);
        times->add("zxing_first_crop", index, ms_since(start));
        return true;
    }

private:
    int previous_threads_;
    std::shared_ptr<SSD> detector_;
    std::shared_ptr<DBCLS> regions_;
};

void stages(benchmark::State& state, const std::string& folder) {
    const std::vector<cv::Mat>& list = photos(folder);
    if (!have_photos(state, list)) return;
    Steps steps;
    if (!steps.loaded()) return state.SkipWithError("the model set did not load");
    StageTimes times, discarded;
    for (size_t i = 0; i < list.size(); ++i) steps.run(list[i], i, &discarded);
    for (auto _ : state) {
        for (size_t i = 0; i < list.size(); ++i) steps.run(list[i], i, &times);
    }
    times.report(state);
}

void threads(benchmark::State& state) {
    const std::vector<cv::Mat>& list = photos("labels");
    if (!have_photos(state, list)) return;
    Engine engine(int(state.range(0)));
    if (!engine.loaded()) return state.SkipWithError("the model set did not load");
    StageTimes times, discarded;
    for (size_t i = 0; i < list.size(); ++i) timed_request(engine.engine(), list[i], i, &discarded);
    for (auto _ : state) {
        for (size_t i = 0; i < list.size(); ++i) timed_request(engine.engine(), list[i], i, &times);
    }
    state.counters["total"] = times.figure("total");
}

BENCHMARK_CAPTURE(speed, labels_12mp, std::string("labels"))
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(speed, tickets_640x480, std::string("tickets"))
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(stages, labels_12mp, std::string("labels"))
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(stages, tickets_640x480, std::string("tickets"))
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(threads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace
