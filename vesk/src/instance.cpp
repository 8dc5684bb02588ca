/*
 * Runs a network through OpenCV's dnn module behind the Instance interface. create_opencv_instance
 * checks the configuration against the manifest, parses the bytes and hands the instance out once
 * a trial run on zeros has succeeded. After that, Run checks the tensor against the current input
 * shape, and forward() picks the plain or the grouped network, runs it and wraps the results as
 * tensors. Reshape changes just the shape that later runs are checked against and computed with.
 * These entry points turn OpenCV's exceptions into AiStatus texts, while missing_manifest_name
 * lets them pass to its caller.
 */
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "data_access.h"
#include "onnx_rewrite.h"
#include "opencv_instance.h"

namespace vesk {
namespace {

using orvanta::AiStatus;

// OpenCV's thread count is process-wide: a run sets its own and gives the old one back.
class ThreadCountScope {
public:
    explicit ThreadCountScope(int threads) : previous_(cv::getNumThreads()) {
        changed_ = threads != previous_;
        if (changed_) cv::setNumThreads(threads);
    }
    ~ThreadCountScope() {
        if (changed_) cv::setNumThreads(previous_);
    }
    ThreadCountScope(const ThreadCountScope&) = delete;
    ThreadCountScope& operator=(const ThreadCountScope&) = delete;

private:
    int previous_;
    bool changed_;
};

// Rethrows to find the exception's type. For cv::Exception the err member is the bare message,
// while what() adds the source position. The pointer must not be null, so call this from inside a
// catch block.
std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const cv::Exception& e) {
        return e.err.empty() ? std::string(e.what()) : e.err;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// The importer logs every node it cannot handle; the layer reports through its own texts and
// the library writes nothing, so it is quiet while reading (and the host's level comes back).
class QuietOpenCvLog {
public:
    // setLogLevel returns the level it replaces. Scopes may nest: when forward() has to read the
    // grouped network, the inner scope restores the silent level and the outer one the host's.
    QuietOpenCvLog()
        : previous_(cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT)) {}
    ~QuietOpenCvLog() { cv::utils::logging::setLogLevel(previous_); }
    QuietOpenCvLog(const QuietOpenCvLog&) = delete;
    QuietOpenCvLog& operator=(const QuietOpenCvLog&) = delete;

private:
    cv::utils::logging::LogLevel previous_;
};

cv::dnn::Net read_network(const std::string& bytes) {
    const QuietOpenCvLog quiet;
    return cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
}

void prepare_network(cv::dnn::Net& net, bool fusion) {
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    net.enableFusion(fusion);
}

// True when a depthwise 3x3 convolution of `net` sees a feature map of one row at least 3 wide
// for this input shape: OpenCV's kernel then reads past the row (see onnx_rewrite.h; it is
// wrong from 18 columns on, the margin costs nothing since such layers are tiny).
bool reads_past_one_row(const cv::dnn::Net& net, const std::vector<int>& input_shape) {
    std::vector<int> ids;
    std::vector<std::vector<cv::dnn::MatShape>> inputs, outputs;
    // Shape inference alone, without running the network; inputs[i] belongs to the layer ids[i].
    net.getLayersShapes(cv::dnn::MatShape(input_shape), ids, inputs, outputs);
    for (size_t i = 0; i < ids.size(); ++i) {
        cv::Ptr<cv::dnn::Layer> layer = net.getLayer(ids[i]);
        if (!layer || layer->type != "Convolution" || layer->blobs.empty() || inputs[i].empty())
            continue;
        const cv::Mat& weights = layer->blobs[0];
        const cv::dnn::MatShape& in = inputs[i][0];
        // Convolution weights are laid out as output channels, input channels per group, height,
        // width. Weights of 32x1x3x3 on an input of 1x32x1x40 match: one channel per group, 32
        // groups, one row of 40 columns. A single-channel convolution is left out by the first
        // size test.
        const bool depthwise_3x3 = weights.dims == 4 && weights.size[0] > 1 &&
                                   weights.size[1] == 1 && weights.size[2] == 3 &&
                                   weights.size[3] == 3 && in.size() == 4 &&
                                   in[1] == weights.size[0];
        if (depthwise_3x3 && in[2] == 1 && in[3] >= 3) return true;
    }
    return false;
}

bool network_has_input(cv::dnn::Net& net, const std::string& name) {
    // Layer 0 is OpenCV's own input layer, whose outputs are the network's inputs; an unknown name
    // gives a negative index.
    cv::Ptr<cv::dnn::Layer> input_layer = net.getLayer(0);
    return input_layer && input_layer->outputNameToIndex(name) >= 0;
}

// Outputs are looked up as layer names, the same names that forward() later asks OpenCV for.
bool network_has_tensor(const cv::dnn::Net& net, const std::string& name) {
    return net.getLayerId(name) >= 0;
}

// Batch and channels are fixed by the network; the spatial size may change per run.
bool shape_fits(const std::vector<int>& wanted, const std::vector<int>& network) {
    if (wanted.size() != network.size() || element_count(wanted) == 0) return false;
    // With four dimensions the first two must match: 1x3x64x200 fits a network of 1x3x48x320,
    // 2x3x48x320 does not. Shapes of one or two dimensions have no spatial part and must match
    // entirely. The size test above has to come first, because std::equal reads as many entries
    // from both.
    const size_t fixed = wanted.size() > 2 ? wanted.size() - 2 : wanted.size();
    return std::equal(wanted.begin(), wanted.begin() + fixed, network.begin());
}

// Data promises dense row-major floats, so other depths are converted and a Mat with gaps is
// cloned. A Mat that already qualifies is not copied and may share the network's memory, which is
// why outputs hold just until the next Run. The Mat on the heap keeps the buffer's reference count
// up for as long as the tensor lives.
std::shared_ptr<Data> wrap_output(cv::Mat output) {
    if (output.depth() != CV_32F) output.convertTo(output, CV_32F);
    if (!output.isContinuous()) output = output.clone();
    std::vector<int> shape(output.size.p, output.size.p + output.dims);
    const size_t count = output.total();
    auto owner = std::make_shared<cv::Mat>(output);
    return DataAccess::wrap(std::move(shape), owner->data, count, owner);
}

class OpenCvInstance final : public Instance {
public:
    OpenCvInstance(cv::dnn::Net net, std::shared_ptr<const std::string> bytes, bool fusion,
                   std::string input_name, std::vector<int> input_shape,
                   std::vector<std::string> output_names, int threads)
        : net_(std::move(net)),
          bytes_(std::move(bytes)),
          fusion_(fusion),
          input_name_(std::move(input_name)),
          input_shape_(std::move(input_shape)),
          output_names_(std::move(output_names)),
          threads_(threads) {}

    AiStatus Run(const DataMap& inputs) override {
        // Cleared before the checks, so that a refused run does not leave the previous outputs
        // looking like its own.
        outputs_.clear();
        const AiStatus refusal = check_inputs(inputs);
        if (!refusal.IsOk()) return refusal;
        try {
            forward(*inputs.at(input_name_));
        } catch (...) {
            // forward() may have stored some outputs before a later one failed.
            outputs_.clear();
            return AiStatus(orvanta::kAiRunFailed,
                            "run: network failed: " + exception_text(std::current_exception()));
        }
        return AiStatus();
    }

    DataMap& GetOutputs() override { return outputs_; }

    AiStatus Reshape(const ShapeMap& shapes) override {
        for (const auto& [name, shape] : shapes) {
            if (name != input_name_) {
                return AiStatus(orvanta::kAiBadRequest,
                                "reshape: network has no input \"" + name + "\"");
            }
            if (!shape_fits(shape, input_shape_)) {
                return AiStatus(orvanta::kAiBadRequest,
                                "reshape: shape " + shape_text(shape) + " does not fit input \"" +
                                    name + "\" of shape " + shape_text(input_shape_));
            }
        }
        // Reached after the checks have passed, so a refused request changes nothing. The names
        // are unique and must equal input_name_, so this runs at most once, and an empty map keeps
        // the shape. Batch and channels stay as they were at creation, because each accepted shape
        // had to match them. The network is not tried here: a size it cannot run shows up at the
        // next Run.
        for (const auto& entry : shapes) input_shape_ = entry.second;
        return AiStatus();
    }

    // A zero input through the whole network, so that a configuration the network cannot run
    // fails at creation instead of at the first image.
    AiStatus try_run() {
        Data zeros(DataType::kFloat32, input_shape_);
        if (!zeros.GetData()) {
            return AiStatus(orvanta::kAiNotFit, "instance: input \"" + input_name_ +
                                                    "\" of shape " + shape_text(input_shape_) +
                                                    " is too large");
        }
        try {
            forward(zeros);
        } catch (...) {
            outputs_.clear();
            return AiStatus(orvanta::kAiNotFit, "instance: network does not run on input \"" +
                                                    input_name_ + "\" of shape " +
                                                    shape_text(input_shape_) + ": " +
                                                    exception_text(std::current_exception()));
        }
        // GetOutputs stays empty until the first real Run. The trial also leaves the choice of
        // network for this shape made, including the grouped form if it was needed.
        outputs_.clear();
        return AiStatus();
    }

private:
    AiStatus check_inputs(const DataMap& inputs) const {
        for (const auto& entry : inputs) {
            if (entry.first != input_name_) {
                return AiStatus(orvanta::kAiBadRequest,
                                "run: network has no input \"" + entry.first + "\"");
            }
        }
        const auto found = inputs.find(input_name_);
        if (found == inputs.end() || !found->second) {
            return AiStatus(orvanta::kAiBadRequest,
                            "run: no tensor for input \"" + input_name_ + "\"");
        }
        const Data& tensor = *found->second;
        if (tensor.GetDataType() != DataType::kFloat32) {
            return AiStatus(orvanta::kAiBadRequest,
                            "run: input \"" + input_name_ + "\" is not float");
        }
        // The shapes must be equal, not just fit: a new image size needs a Reshape before the Run.
        if (tensor.GetShape() != input_shape_) {
            return AiStatus(orvanta::kAiBadRequest,
                            "run: input \"" + input_name_ + "\" has shape " +
                                shape_text(tensor.GetShape()) + ", the instance expects " +
                                shape_text(input_shape_));
        }
        // A tensor can have the right shape and still lack a buffer, or wrap a buffer with another
        // count; forward() would read past it.
        if (!tensor.GetData() || tensor.GetElementCount() != element_count(input_shape_)) {
            return AiStatus(
                orvanta::kAiBadRequest,
                "run: input \"" + input_name_ + "\" does not hold the elements of its shape");
        }
        return AiStatus();
    }

    // The network for the current input shape: the one as read, or at shapes where a depthwise
    // convolution would see a single row, its grouped form (made on first need).
    cv::dnn::Net& network() {
        // Shape inference is repeated when the shape changes, not at each run. checked_shape_
        // starts empty, so the first run inspects too. It is set after the inspection, so if that
        // throws, the next run tries again.
        if (input_shape_ != checked_shape_) {
            use_grouped_ = reads_past_one_row(net_, input_shape_);
            checked_shape_ = input_shape_;
        }
        if (!use_grouped_) return net_;
        // Once built, the grouped network is kept beside the plain one, so switching between image
        // sizes does not parse it again.
        if (grouped_net_.empty()) {
            const std::string grouped = with_grouped_depthwise(*bytes_);
            // Thrown rather than returned: Run reports it as kAiRunFailed, try_run as kAiNotFit.
            if (grouped.empty()) CV_Error(cv::Error::StsError, "network could not be regrouped");
            grouped_net_ = read_network(grouped);
            prepare_network(grouped_net_, fusion_);
        }
        return grouped_net_;
    }

    // Expects a tensor that holds the elements of input_shape_, since the Mat header takes its
    // sizes from there and cannot check the buffer. Both scopes are locals, so thread count and
    // log level come back on a throw as well.
    void forward(const Data& input) {
        const ThreadCountScope threads(threads_);
        const QuietOpenCvLog quiet;
        cv::dnn::Net& net = network();
        // A header over the caller's buffer; the network copies it into its own input blob.
        const cv::Mat blob(int(input_shape_.size()), input_shape_.data(), CV_32F,
                           const_cast<void*>(input.GetData()));
        net.setInput(blob, input_name_);
        std::vector<cv::Mat> results;
        net.forward(results, output_names_);
        if (results.size() != output_names_.size()) {
            CV_Error(cv::Error::StsError, "network gave fewer outputs than asked for");
        }
        // Results come in the order of output_names_. A name asked for twice ends as one map
        // entry.
        for (size_t i = 0; i < results.size(); ++i) {
            outputs_[output_names_[i]] = wrap_output(results[i]);
        }
    }

    cv::dnn::Net net_;
    // Kept for with_grouped_depthwise, which works on the ONNX bytes and not on the parsed
    // network.
    std::shared_ptr<const std::string> bytes_;
    bool fusion_;
    cv::dnn::Net grouped_net_;
    // The shape for which use_grouped_ was worked out.
    std::vector<int> checked_shape_;
    bool use_grouped_ = false;
    std::string input_name_;
    std::vector<int> input_shape_;
    std::vector<std::string> output_names_;
    int threads_;
    DataMap outputs_;
};

// Enum values can hold numbers without a name, so the texts print the number. The thread count is
// not refused here; create_opencv_instance raises it to at least 1.
AiStatus check_config_values(const InstanceConfig& config) {
    if (config.network_type != NetworkType::kDefault) {
        return AiStatus(orvanta::kAiNotSupported, "instance: network type " +
                                                      std::to_string(int(config.network_type)) +
                                                      " is not supported");
    }
    if (config.device_type != DeviceType::kCpu && config.device_type != DeviceType::kCpuNoFusion) {
        return AiStatus(orvanta::kAiNotSupported, "instance: device type " +
                                                      std::to_string(int(config.device_type)) +
                                                      " is not supported");
    }
    if (config.precision != Precision::kFloat32) {
        return AiStatus(
            orvanta::kAiNotSupported,
            "instance: precision " + std::to_string(int(config.precision)) + " is not supported");
    }
    if (config.power_mode != PowerMode::kDefault) {
        return AiStatus(
            orvanta::kAiNotSupported,
            "instance: power mode " + std::to_string(int(config.power_mode)) + " is not supported");
    }
    return AiStatus();
}

AiStatus check_config_names(const Manifest& manifest, const InstanceConfig& config) {
    if (config.inputs.empty()) {
        return AiStatus(orvanta::kAiNotFit,
                        "instance: configuration names no input; the network's input is \"" +
                            manifest.input_name + "\"");
    }
    // The manifest has one input name and map keys are unique, so a configuration that passes has
    // exactly one input.
    for (const auto& [name, input] : config.inputs) {
        if (name != manifest.input_name) {
            return AiStatus(orvanta::kAiNotFit, "instance: network has no input \"" + name + "\"");
        }
        if (input.data_type != DataType::kFloat32) {
            return AiStatus(orvanta::kAiNotFit, "instance: input \"" + name +
                                                    "\" of the network is float, not type " +
                                                    std::to_string(int(input.data_type)));
        }
        if (!shape_fits(input.shape, manifest.input_shape)) {
            return AiStatus(orvanta::kAiNotFit,
                            "instance: input \"" + name + "\" of shape " + shape_text(input.shape) +
                                " does not fit the network's " + shape_text(manifest.input_shape));
        }
    }
    if (config.outputs.empty()) {
        return AiStatus(orvanta::kAiNotFit, "instance: configuration names no output");
    }
    for (const std::string& name : config.outputs) {
        // Outputs are checked against the manifest's list, so a tensor that exists in the network
        // but is not listed there is refused.
        if (std::find(manifest.outputs.begin(), manifest.outputs.end(), name) ==
            manifest.outputs.end()) {
            return AiStatus(orvanta::kAiNotFit, "instance: network has no output \"" + name + "\"");
        }
    }
    return AiStatus();
}

}  // namespace

// Turns {1, 3, 48, 320} into "1x3x48x320" for the error texts.
std::string shape_text(const std::vector<int>& shape) {
    std::string text;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += 'x';
        text += std::to_string(shape[i]);
    }
    return text.empty() ? "(none)" : text;
}

// Returns a text for the first missing name, or an empty one when none is missing. The network
// parsed here is dropped afterwards.
std::string missing_manifest_name(const std::string& bytes, const Manifest& manifest) {
    cv::dnn::Net net = read_network(bytes);
    if (net.empty()) CV_Error(cv::Error::StsParseError, "the network has no layers");
    if (!network_has_input(net, manifest.input_name)) {
        return "manifest names input \"" + manifest.input_name + "\" that the network lacks";
    }
    for (const std::string& name : manifest.outputs) {
        if (!network_has_tensor(net, name)) {
            return "manifest names output \"" + name + "\" that the network lacks";
        }
    }
    return std::string();
}

AiStatus create_opencv_instance(const std::shared_ptr<const std::string>& bytes,
                                const Manifest& manifest, const InstanceConfig& config,
                                std::shared_ptr<Instance>& instance) {
    // A caller who passes in an old instance must not find it still there after a failure.
    instance.reset();
    AiStatus status = check_config_values(config);
    if (!status.IsOk()) return status;
    status = check_config_names(manifest, config);
    if (!status.IsOk()) return status;

    try {
        const bool fusion = config.device_type == DeviceType::kCpu;
        // Parsed anew for each instance: copies of a cv::dnn::Net share one inner state, so
        // instances made from a common one would disturb each other.
        cv::dnn::Net net = read_network(*bytes);
        prepare_network(net, fusion);
        // check_config_names has ensured that this entry exists.
        const auto& input = *config.inputs.begin();
        auto candidate = std::make_shared<OpenCvInstance>(
            std::move(net), bytes, fusion, input.first, input.second.shape, config.outputs,
            std::max(1, config.num_threads));
        status = candidate->try_run();
        // A failed trial leaves the caller's pointer empty and returns the trial's kAiNotFit; the
        // handler below covers failures outside the trial's own handling, such as parsing.
        if (status.IsOk()) instance = std::move(candidate);
        return status;
    } catch (...) {
        return AiStatus(orvanta::kAiRunFailed, "instance: network could not be built: " +
                                                   exception_text(std::current_exception()));
    }
}

orvanta::AiStatus Instance::Reserved() {
    return orvanta::AiStatus(orvanta::kAiNotSupported, "not supported");
}

Instance::~Instance() = default;

}  // namespace vesk
