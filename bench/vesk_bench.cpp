// The layer's cost over OpenCV: BM_BareNet is the forward pass the layer wraps, BM_LayerRun
// the same pass through vesk::Instance::Run, both on one 576 x 576 image with the same thread
// count. BM_LayerRunOwnThreads runs the instance at one thread while the process keeps
// OpenCV's default, as the library does, so it includes switching the thread count.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/vesk.h"

namespace {

// Times the same segmentation network straight on cv::dnn and through an engine instance. Each
// benchmark first sets OpenCV's thread count for its own duration, then loads the model and fills
// the input before the timed loop, so that just the passes are measured. Both paths use these
// shape and output names and an input filled from one fixed seed, which is what makes their times
// comparable.
const std::vector<int> kShape = {1, 3, 576, 576};
const std::vector<std::string> kOutputs = {"out", "neck_out"};

// Binary mode keeps the model's bytes exact. A file that cannot be opened yields an empty string
// here, not an error.
std::string read_model(const std::string& name) {
    std::ifstream file(std::string(LORVANE_TEST_MODELS_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A fixed pseudo-random image in the network's value range.
void fill_input(float* values, size_t count) {
    // The Mat is a header over the caller's buffer, so filling it writes there directly.
    cv::Mat view(1, int(count), CV_32F, values);
    cv::RNG rng(576);
    rng.fill(view, cv::RNG::UNIFORM, -0.5, 0.5);
}

// Throws with the layer's own message when the engine or the instance is not made, so no benchmark
// reaches its loop without one.
std::shared_ptr<vesk::Instance> make_instance(int threads) {
    vesk::Code code;
    std::string error;
    auto engine = vesk::VeskFactory::Create(
        code, error,
        vesk::ModelConfigV2::Create(std::make_shared<std::string>(read_model("segmentation.onnx")),
                                    std::make_shared<std::string>(read_model("segmentation.json")),
                                    nullptr, false));
    if (!engine) throw std::runtime_error(error);
    std::map<std::string, vesk::InputConfig> inputs{
        {"input", vesk::InputConfig(kShape, vesk::DataType::kFloat32)}};
    const vesk::InstanceConfig config(inputs, kOutputs, vesk::NetworkType::kDefault,
                                      vesk::DeviceType::kCpu, threads, vesk::Precision::kFloat32,
                                      vesk::PowerMode::kDefault);
    std::shared_ptr<vesk::Instance> instance;
    const orvanta::AiStatus status = engine->CreateInstance(config, instance);
    if (!instance) throw std::runtime_error(status.Description());
    return instance;
}

// Sets OpenCV's process-wide thread count for a scope and puts the earlier one back, so that one
// benchmark's setting does not carry over to the next.
class ProcessThreads {
public:
    // The old count is read in the initializer, before the body overwrites it.
    explicit ProcessThreads(int threads) : previous_(cv::getNumThreads()) {
        cv::setNumThreads(threads);
    }
    ~ProcessThreads() { cv::setNumThreads(previous_); }

private:
    int previous_;
};

void BM_BareNet(benchmark::State& state) {
    const int threads = int(state.range(0));
    const ProcessThreads process(threads);
    const std::string bytes = read_model("segmentation.onnx");
    cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    std::vector<float> input(size_t(3) * 576 * 576);
    fill_input(input.data(), input.size());
    // Wraps the vector's memory without copying, so `input` has to outlive the loop. Its length, 3
    // * 576 * 576 = 995328 floats, must match kShape.
    const cv::Mat blob(4, kShape.data(), CV_32F, input.data());
    std::vector<cv::Mat> outputs;
    for (auto _ : state) {
        // Setting the input is timed too, since Instance::Run also receives its inputs on each
        // call.
        net.setInput(blob, "input");
        net.forward(outputs, kOutputs);
        benchmark::DoNotOptimize(outputs[0].data);
    }
}

void run_layer(benchmark::State& state, int process_threads, int instance_threads) {
    const ProcessThreads process(process_threads);
    auto instance = make_instance(instance_threads);
    auto input = std::make_shared<vesk::Data>(vesk::DataType::kFloat32, kShape);
    fill_input(static_cast<float*>(input->GetData()), input->GetElementCount());
    const vesk::DataMap inputs{{"input", input}};
    for (auto _ : state) {
        const orvanta::AiStatus status = instance->Run(inputs);
        if (!status.IsOk()) state.SkipWithError(status.Description().c_str());
        benchmark::DoNotOptimize(instance->GetOutputs().at("out")->GetData());
    }
}

void BM_LayerRun(benchmark::State& state) {
    run_layer(state, int(state.range(0)), int(state.range(0)));
}

void BM_LayerRunOwnThreads(benchmark::State& state) {
    // The current count is read before run_layer changes anything, so the process keeps it.
    run_layer(state, cv::getNumThreads(), int(state.range(0)));
}

// Each Arg becomes a thread count through state.range(0). Real time is used because the main
// thread's CPU time would miss work done on OpenCV's other threads.
BENCHMARK(BM_BareNet)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerRun)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerRunOwnThreads)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
