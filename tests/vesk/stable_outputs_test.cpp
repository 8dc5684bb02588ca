// Outputs that must not depend on what the process ran before: OpenCV 4.6's depthwise 3x3
// kernel reads past a feature map of one row (see onnx_rewrite.h), which the shipped
// segmentation network meets at the 1/32 stage for inputs 32 rows high.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "onnx_builder.h"
#include "opencv_instance.h"
#include "test_support.h"

namespace {

using vesk_test::floats;
using vesk_test::instance_config;
using vesk_test::load;
using vesk_test::manifest_for;
using vesk_test::tensor;

// The same seed gives the same values on every run with one standard library. The distribution's
// algorithm is left to the library, so expected results are computed from these values and not
// stored as constants.
std::vector<float> random_values(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.f, 1.f);
    std::vector<float> values(count);
    for (float& v : values) v = value(random);
    return values;
}

// Records a failure and returns null when loading or creation fails, so callers assert on the
// result before using it. ADD_FAILURE is used because the fatal assertions of googletest need a
// function returning void. The engine handle held here is released on return, so the caller runs
// an instance whose engine it no longer refers to.
std::shared_ptr<vesk::Instance> instance_of(const std::string& network,
                                            const std::vector<int>& shape,
                                            const std::vector<std::string>& outputs) {
    const vesk_test::Loaded loaded = load(network, manifest_for(network, shape, outputs));
    if (!loaded.engine) ADD_FAILURE() << loaded.error;
    std::shared_ptr<vesk::Instance> instance;
    if (loaded.engine) {
        const orvanta::AiStatus status =
            loaded.engine->CreateInstance(instance_config(shape, outputs), instance);
        if (!status.IsOk()) ADD_FAILURE() << status.Description();
    }
    return instance;
}

struct DepthwiseCase {
    int rows, cols, stride;
};

class DepthwiseOneRowTest : public testing::TestWithParam<DepthwiseCase> {};

// One depthwise 3x3 Conv (pads 1) against the sum written out, zero outside the map.
TEST_P(DepthwiseOneRowTest, MatchesTheDirectSum) {
    namespace onnx = vesk_test::onnx;
    // The group count equals the channel count, which makes the convolution depthwise: each of the
    // 8 filters reads one channel and has 9 weights, 72 in all.
    const int channels = 8, rows = GetParam().rows, cols = GetParam().cols;
    const int stride = GetParam().stride;
    // Weights, bias and input use the seeds 1, 2 and 3, so that none of them repeats the start of
    // another and hides a mix-up between them.
    const std::vector<float> weights = random_values(size_t(channels) * 9, 1);
    const std::vector<float> bias = random_values(size_t(channels), 2);
    onnx::Graph graph;
    graph.nodes.push_back(
        {"Conv",
         {"input", "w", "b"},
         {"out"},
         {onnx::ints_attribute("kernel_shape", {3, 3}), onnx::ints_attribute("pads", {1, 1, 1, 1}),
          onnx::ints_attribute("strides", {stride, stride}),
          onnx::int_attribute("group", channels)}});
    // The second axis of the weights is the number of input channels per group, here 8 / 8 = 1.
    graph.initializers = {onnx::float_tensor("w", {channels, 1, 3, 3}, weights),
                          onnx::float_tensor("b", {channels}, bias)};
    // Rows and columns stay unknown in the network; the manifest and the instance configuration
    // supply them for each case.
    graph.inputs = {onnx::value_info("input", {1, channels, 0, 0})};
    graph.outputs = {onnx::value_info("out", {1, channels, 0, 0})};
    const std::string network = onnx::model_bytes(graph);

    const std::vector<int> shape = {1, channels, rows, cols};
    auto instance = instance_of(network, shape, {"out"});
    ASSERT_TRUE(instance);
    auto input = tensor(shape);
    const std::vector<float> values = random_values(input->GetElementCount(), 3);
    std::copy(values.begin(), values.end(), floats(input));
    ASSERT_TRUE(instance->Run({{"input", input}}).IsOk());

    const vesk::Data& out = *instance->GetOutputs().at("out");
    // With a kernel of 3 and a pad of 1 on both sides, (n + 2 - 3) / stride + 1 becomes (n - 1) /
    // stride + 1. For 40 columns at stride 2 that is 39 / 2 + 1 = 20, and a single row stays a
    // single row.
    const int out_rows = (rows - 1) / stride + 1, out_cols = (cols - 1) / stride + 1;
    ASSERT_EQ(out.GetShape(), (std::vector<int>{1, channels, out_rows, out_cols}));
    for (int c = 0; c < channels; ++c) {
        for (int y = 0; y < out_rows; ++y) {
            for (int x = 0; x < out_cols; ++x) {
                // Summed in double so that the reference adds little rounding error of its own to
                // the comparison.
                double sum = bias[size_t(c)];
                for (int dy = 0; dy < 3; ++dy) {
                    for (int dx = 0; dx < 3; ++dx) {
                        // The -1 is the top and left pad. On a map of one row, dy = 0 gives row -1
                        // and dy = 2 gives row 1; both are skipped, so just the middle row of the
                        // kernel contributes. Those skipped rows are where a read past the map
                        // would show up as a wrong sum.
                        const int iy = y * stride + dy - 1, ix = x * stride + dx - 1;
                        if (iy < 0 || iy >= rows || ix < 0 || ix >= cols) continue;
                        // Data lies channel by channel, then row by row: for a 1x18 map, channel
                        // 1, row 0, column 2 is at (1 * 1 + 0) * 18 + 2 = 20.
                        sum += double(weights[size_t(c * 9 + dy * 3 + dx)]) *
                               values[size_t((c * rows + iy) * cols + ix)];
                    }
                }
                // The tolerance is absolute, which suits these numbers: nine products and a bias,
                // each at most 1 in size, keep the sum within 10.
                ASSERT_NEAR(floats(out)[size_t((c * out_rows + y) * out_cols + x)], sum, 1e-4)
                    << "channel " << c << " at " << y << "," << x;
            }
        }
    }
}

// OpenCV's vector kernel takes rows of 18 and more; narrower rows and two rows were right.
const DepthwiseCase kDepthwiseCases[] = {
    {1, 18, 1}, {1, 40, 1}, {1, 40, 2}, {1, 10, 1}, {2, 18, 1}, {18, 1, 1}, {3, 40, 1},
};

// Gives names such as 1x40Stride2. They stay unique as long as no case is listed twice.
INSTANTIATE_TEST_SUITE_P(Maps, DepthwiseOneRowTest, testing::ValuesIn(kDepthwiseCases),
                         [](const testing::TestParamInfo<DepthwiseCase>& info) {
                             return std::to_string(info.param.rows) + "x" +
                                    std::to_string(info.param.cols) + "Stride" +
                                    std::to_string(info.param.stride);
                         });

// Every segmentation input the pipeline makes: 576 on the long side, the other side a
// multiple of 32.
std::vector<std::vector<int>> pipeline_shapes() {
    std::vector<std::vector<int>> shapes;
    // The 18 sides from 32 to 576 give two orientations each, except the square one, which is
    // added once: 35 shapes.
    for (int side = 32; side <= 576; side += 32) {
        shapes.push_back({1, 3, side, 576});
        if (side != 576) shapes.push_back({1, 3, 576, side});
    }
    return shapes;
}

// Compares three runs on the same input: two instances that have run nothing before, and one that
// has been through all the earlier shapes. A difference between the fresh two points to memory
// left by the process, and a difference from the third to state kept across Reshape.
TEST(StableOutputsTest, ShippedSegmentationIsTheSameOnFreshInstancesAndAfterOtherShapes) {
    const std::string network = vesk_test::read_bytes(LORVANE_MODELS_DIR "/segmentation.onnx");
    const std::string manifest = vesk_test::read_bytes(LORVANE_MODELS_DIR "/segmentation.json");
    ASSERT_FALSE(network.empty());
    const std::vector<std::string> outputs = {"out", "neck_out"};
    const vesk_test::Loaded loaded = load(network, manifest);
    ASSERT_TRUE(loaded.engine) << loaded.error;

    // One instance goes through every shape in turn, so each run follows one at another shape.
    std::shared_ptr<vesk::Instance> travelling;
    // Created at 576x576, a shape that comes last in the list, so even the first run follows a
    // reshape.
    ASSERT_TRUE(
        loaded.engine->CreateInstance(instance_config({1, 3, 576, 576}, outputs), travelling)
            .IsOk());
    // Raised before each use, so every shape gets its own input and a result left over from an
    // earlier shape cannot pass for the new one.
    unsigned seed = 10;
    for (const std::vector<int>& shape : pipeline_shapes()) {
        const std::string name = vesk::shape_text(shape);
        auto input = tensor(shape);
        const std::vector<float> values = random_values(input->GetElementCount(), ++seed);
        std::copy(values.begin(), values.end(), floats(input));

        std::shared_ptr<vesk::Instance> fresh[2];
        for (auto& instance : fresh) {
            ASSERT_TRUE(
                loaded.engine->CreateInstance(instance_config(shape, outputs), instance).IsOk())
                << name;
            ASSERT_TRUE(instance->Run({{"input", input}}).IsOk()) << name;
        }
        // The instance still has the previous shape, so it must be reshaped before it is given an
        // input of the new one.
        ASSERT_TRUE(travelling->Reshape({{"input", shape}}).IsOk()) << name;
        ASSERT_TRUE(travelling->Run({{"input", input}}).IsOk()) << name;
        for (const std::string& output : outputs) {
            const vesk::Data& first = *fresh[0]->GetOutputs().at(output);
            for (vesk::Instance* other : {fresh[1].get(), travelling.get()}) {
                const vesk::Data& second = *other->GetOutputs().at(output);
                ASSERT_EQ(first.GetShape(), second.GetShape()) << name << " " << output;
                // The equality is exact, with no tolerance, since the same computation on the same
                // input is expected to repeat itself. A NaN would fail here too, as it is not
                // equal to itself. The shapes are asserted equal first because std::equal reads as
                // many values from the second output as the first one has.
                EXPECT_TRUE(std::equal(floats(first), floats(first) + first.GetElementCount(),
                                       floats(second)))
                    << name << " " << output;
            }
        }
    }
}

}  // namespace
