/*
 * Runs the three generated networks through instances and compares their outputs with values
 * worked out by hand from the inputs. An instance comes from an engine and a configuration, takes
 * named tensors in a run, and keeps the results in a map that the helper below reads by name. The
 * later tests cover refusals when creating, running and reshaping: each table row pairs a bad
 * request with the exact error text, and the test body checks what state the instance is left in.
 * A new input shape needs a reshape before the run that uses it.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vesk_test::floats;
using vesk_test::instance_config;
using vesk_test::load_model;
using vesk_test::make_instance;
using vesk_test::tensor;

// Shapes are in the order batch, channels, rows, columns; the helpers below index their buffers on
// that basis.
const std::vector<int> kDetectorShape = {1, 3, 300, 300};
const std::vector<int> kSegmentationShape = {1, 3, 576, 576};
const std::vector<int> kClassifierShape = {1, 32, 15, 15};

float sigmoid(double z) {
    return float(1.0 / (1.0 + std::exp(-z)));
}

// An input whose planes hold the constants `plane_values`.
std::shared_ptr<vesk::Data> planes(const std::vector<int>& shape,
                                   const std::vector<float>& plane_values) {
    // Planes are contiguous, so plane c covers the elements from c * plane up to (c + 1) * plane.
    // There must be no more values than channels, or the fill would run past the buffer; planes
    // without a value keep what tensor() put there.
    auto data = tensor(shape);
    const size_t plane = size_t(shape[2]) * size_t(shape[3]);
    for (size_t c = 0; c < plane_values.size(); ++c) {
        std::fill(floats(data) + c * plane, floats(data) + (c + 1) * plane, plane_values[c]);
    }
    return data;
}

// Vertical black and white bars of `period` pixels in columns [left, right) of every plane,
// in the segmentation input's value range; the rest white.
std::shared_ptr<vesk::Data> bars(int rows, int cols, int left, int right, int top, int bottom,
                                 int period) {
    auto data = tensor({1, 3, rows, cols});
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                const bool in_symbol = x >= left && x < right && y >= top && y < bottom;
                // Counted from the left edge, a cycle is `period` black columns and then as many
                // white ones. With left 100 and period 3, columns 100 to 102 are black and 103 to
                // 105 white.
                const bool black = in_symbol && (x - left) % (2 * period) < period;
                floats(data)[(size_t(c) * rows + y) * cols + x] = black ? -0.45f : 0.5f;
            }
        }
    }
    return data;
}

// Throws on a missing or null output, so that a test fails with the name instead of dereferencing
// nothing. The reference shares no ownership: a test that needs a tensor beyond the map's hold on
// it has to copy the shared pointer, as the reshape test further down does.
const vesk::Data& output(vesk::Instance& instance, const std::string& name) {
    const vesk::DataMap& outputs = instance.GetOutputs();
    const auto found = outputs.find(name);
    if (found == outputs.end() || !found->second) throw std::runtime_error("no output " + name);
    return *found->second;
}

// Each test of this suite runs once per device type, so its tolerances have to hold with and
// without fusion.
class DeviceTest : public testing::TestWithParam<vesk::DeviceType> {};

TEST_P(DeviceTest, DetectorScoresFollowTheInputMeans) {
    auto instance = make_instance("detector", kDetectorShape, {"scores", "boxes"}, GetParam());
    ASSERT_TRUE(instance);
    // Three different means, so that a network that mixed up or dropped a plane would miss the
    // expected scores.
    const std::vector<float> means = {0.6f, -0.2f, -0.5f};
    ASSERT_TRUE(instance->Run({{"input", planes(kDetectorShape, means)}}).IsOk());

    const vesk::Data& scores = output(*instance, "scores");
    const vesk::Data& boxes = output(*instance, "boxes");
    EXPECT_EQ(scores.GetShape(), (std::vector<int>{1, 3000, 2}));
    EXPECT_EQ(boxes.GetShape(), (std::vector<int>{1, 3000, 4}));
    // Scores are 3000 rows of two values and boxes 3000 rows of four, so row i starts at s[2 * i]
    // and b[4 * i].
    const float* s = floats(scores);
    const float* b = floats(boxes);
    // The first row follows the mean over all three planes: -0.1 / 3 + 0.7 is about 0.667, times
    // 10 gives 6.67, and the sigmoid of that is about 0.9987.
    const double whole = 10.0 * ((0.6 - 0.2 - 0.5) / 3.0 + 0.7);
    // The second row follows the difference between the first and the third plane: 10 * 1.1 - 5 is
    // 6, a score of about 0.9975.
    const double centre = 10.0 * (0.6 - -0.5) - 5.0;
    // The network sums 90000 floats per mean, so allow for float rounding.
    EXPECT_NEAR(s[1], sigmoid(whole), 1e-4);
    // The two scores of a row are sigmoids of opposite arguments and so add up to 1; the even
    // index holds the complement.
    EXPECT_NEAR(s[0], sigmoid(-whole), 1e-4);
    EXPECT_NEAR(s[3], sigmoid(centre), 1e-4);
    EXPECT_NEAR(s[2], sigmoid(-centre), 1e-4);
    // Every row after the first two must score practically nothing. The assertion stops at the
    // first bad row instead of printing thousands of failures.
    for (int i = 2; i < 3000; ++i) ASSERT_LT(s[2 * i + 1], 1e-6f) << i;
    // The first row's box spans the whole unit square and the second its middle half, from 0.25 to
    // 0.75 on both axes. These are constants, hence the exact comparison.
    const std::vector<float> first(b, b + 8);
    EXPECT_EQ(first, (std::vector<float>{0, 0, 1, 1, 0.25f, 0.25f, 0.75f, 0.75f}));
    for (int i = 8; i < 12000; ++i) ASSERT_EQ(b[i], 0.0f) << i;
}

TEST_P(DeviceTest, DetectorGivesNoLabelOnABlackImage) {
    auto instance = make_instance("detector", kDetectorShape, {"scores", "boxes"}, GetParam());
    ASSERT_TRUE(instance);
    // Black maps to -127 / 128, about -0.992. By the formula of the test above the first row then
    // gets 10 * (-0.992 + 0.7), about -2.92, a score near 0.05 and so below the limit of 0.1.
    const float black = (0 - 127.0f) / 128.0f;
    ASSERT_TRUE(instance->Run({{"input", planes(kDetectorShape, {black, black, black})}}).IsOk());
    EXPECT_LT(floats(output(*instance, "scores"))[1], 0.1f);
}

TEST_P(DeviceTest, ClassifierLogitsFollowTheBarcodeEnergyChannel) {
    auto instance = make_instance("classifier", kClassifierShape, {"out"}, GetParam());
    ASSERT_TRUE(instance);
    // The input differs on every run; the trace prints the seed with a failure, so that the same
    // numbers can be produced again.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    // The channel's values are spread evenly from 0 to twice `energy`, so their mean is close to
    // `energy`. The three cases give a logit of exactly -0.8, one near 0 and one near 3.2, which
    // covers both signs and the turning point.
    for (float energy : {0.0f, 0.02f, 0.1f}) {
        auto input = tensor(kClassifierShape);
        double sum = 0;
        for (int i = 0; i < 32 * 225; ++i) {
            // A plane has 15 * 15 = 225 elements, so i / 225 is the channel, and channel 2 covers
            // the elements 450 to 674. The other 31 channels are noise that must not move the
            // result.
            const bool energy_channel = i / 225 == 2;
            floats(input)[i] = energy_channel ? energy * 2 * value(random) : value(random);
            // Sums the values as stored in float, not as drawn, so that the expected logit is
            // built from what the network sees.
            if (energy_channel) sum += floats(input)[i];
        }
        ASSERT_TRUE(instance->Run({{"input", input}}).IsOk());
        const vesk::Data& out = output(*instance, "out");
        EXPECT_EQ(out.GetShape(), (std::vector<int>{1, 2}));
        // The logit is 40 times the amount by which the channel's mean exceeds 0.02, and the
        // second output is its negative.
        const double logit = 40.0 * (sum / 225 - 0.02);
        EXPECT_NEAR(floats(out)[0], logit, 1e-4);
        EXPECT_NEAR(floats(out)[1], -logit, 1e-4);
    }
}

TEST_P(DeviceTest, SegmentationLightsUpBarsAndReshapesWithoutReloading) {
    auto instance =
        make_instance("segmentation", kSegmentationShape, {"out", "neck_out"}, GetParam());
    ASSERT_TRUE(instance);
    ASSERT_TRUE(instance->Run({{"input", bars(576, 576, 100, 476, 200, 300, 3)}}).IsOk());
    const vesk::Data& out = output(*instance, "out");
    EXPECT_EQ(out.GetShape(), (std::vector<int>{1, 1, 576, 576}));
    EXPECT_EQ(output(*instance, "neck_out").GetShape(), (std::vector<int>{1, 32, 144, 144}));
    // Row 250, column 288 lies in the middle of the bars. The other two points lie outside them,
    // the last in the same column but 150 rows below the symbol, so a response that smeared down
    // the column would show.
    EXPECT_GT(floats(out)[250 * 576 + 288], 0.9f);
    EXPECT_LT(floats(out)[50 * 576 + 50], 0.15f);
    EXPECT_LT(floats(out)[450 * 576 + 288], 0.15f);

    // The next image is landscape 576 x 320: same instance, new shape.
    ASSERT_TRUE(instance->Reshape({{"input", {1, 3, 320, 576}}}).IsOk());
    ASSERT_TRUE(instance->Run({{"input", planes({1, 3, 320, 576}, {0, 0, 0})}}).IsOk());
    // Both outputs are looked up again after the second run, since the earlier reference belongs
    // to the results of the first.
    const vesk::Data& plain = output(*instance, "out");
    const vesk::Data& neck = output(*instance, "neck_out");
    ASSERT_EQ(plain.GetShape(), (std::vector<int>{1, 1, 320, 576}));
    ASSERT_EQ(neck.GetShape(), (std::vector<int>{1, 32, 80, 144}));
    // No gradients anywhere, not even against the zero padding at the borders: the map is the
    // head's bias through the sigmoid, the features 0.
    const float expected = sigmoid(-40.0 * 0.11);
    // The expected value is the sigmoid of -4.4, about 0.012. The loop covers the borders too,
    // where a padding effect would appear first.
    for (size_t i = 0; i < 320 * 576; ++i) ASSERT_NEAR(floats(plain)[i], expected, 1e-5) << i;
    for (size_t i = 0; i < neck.GetElementCount(); ++i) ASSERT_EQ(floats(neck)[i], 0.0f) << i;
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceTest,
                         testing::Values(vesk::DeviceType::kCpu, vesk::DeviceType::kCpuNoFusion),
                         [](const testing::TestParamInfo<vesk::DeviceType>& info) {
                             // Names the case after the enum's number, because a test name may
                             // hold only letters, digits and underscores.
                             return "Device" + std::to_string(int(info.param));
                         });

TEST(InstanceTest, BothDevicesGiveTheSameSegmentation) {
    auto fused = make_instance("segmentation", kSegmentationShape, {"out", "neck_out"});
    auto plain = make_instance("segmentation", kSegmentationShape, {"out", "neck_out"},
                               vesk::DeviceType::kCpuNoFusion);
    ASSERT_TRUE(fused && plain);
    // Uses bars of another period and place than the test above. No expected values are needed
    // here, since the two instances are compared with each other, element by element and for both
    // outputs.
    auto input = bars(576, 576, 60, 400, 100, 180, 2);
    ASSERT_TRUE(fused->Run({{"input", input}}).IsOk());
    ASSERT_TRUE(plain->Run({{"input", input}}).IsOk());
    for (const char* name : {"out", "neck_out"}) {
        const vesk::Data& a = output(*fused, name);
        const vesk::Data& b = output(*plain, name);
        ASSERT_EQ(a.GetShape(), b.GetShape());
        for (size_t i = 0; i < a.GetElementCount(); ++i) {
            ASSERT_NEAR(floats(a)[i], floats(b)[i], 1e-5) << name << " " << i;
        }
    }
}

// Two instances of one engine differ in input shape and in the outputs they ask for, and both must
// still run once the engine handle is gone.
TEST(InstanceTest, OutlivesItsEngineAndAllowsASecondConfiguration) {
    vesk_test::Loaded loaded = load_model("segmentation");
    ASSERT_TRUE(loaded.engine);
    std::shared_ptr<vesk::Instance> full, neck_only;
    ASSERT_TRUE(loaded.engine
                    ->CreateInstance(instance_config(kSegmentationShape, {"out", "neck_out"}), full)
                    .IsOk());
    ASSERT_TRUE(
        loaded.engine->CreateInstance(instance_config({1, 3, 64, 128}, {"neck_out"}), neck_only)
            .IsOk());
    // Has to come after both creations and before both runs: from here on the instances can rely
    // only on what they hold themselves.
    loaded.engine.reset();
    ASSERT_TRUE(neck_only->Run({{"input", planes({1, 3, 64, 128}, {0, 0, 0})}}).IsOk());
    // The map holds just the outputs named in the configuration, one here and two for the other
    // instance. The features have a quarter of the input's rows and columns, so 64 x 128 gives 16
    // x 32.
    EXPECT_EQ(neck_only->GetOutputs().size(), 1u);
    EXPECT_EQ(output(*neck_only, "neck_out").GetShape(), (std::vector<int>{1, 32, 16, 32}));
    ASSERT_TRUE(full->Run({{"input", planes(kSegmentationShape, {0, 0, 0})}}).IsOk());
    EXPECT_EQ(full->GetOutputs().size(), 2u);
}

TEST(InstanceTest, RestoresTheProcessThreadCountAfterARun) {
    vesk_test::Loaded loaded = load_model("classifier");
    std::shared_ptr<vesk::Instance> instance;
    ASSERT_TRUE(
        loaded.engine
            ->CreateInstance(instance_config(kClassifierShape, {"out"}, vesk::DeviceType::kCpu, 2),
                             instance)
            .IsOk());
    // The OpenCV thread count belongs to the whole process. The instance is configured for 2
    // threads and the process set to 3, so a run that left its own setting behind would be
    // noticed. The count found here is put back at the end for the tests that follow.
    const int before = cv::getNumThreads();
    cv::setNumThreads(3);
    // An expectation and not an assertion, since an early return would skip the line that restores
    // the thread count.
    EXPECT_TRUE(instance->Run({{"input", tensor(kClassifierShape)}}).IsOk());
    EXPECT_EQ(cv::getNumThreads(), 3);
    cv::setNumThreads(before);
}

TEST(InstanceTest, OutputsOfARunStayValidAcrossAReshape) {
    auto instance = make_instance("segmentation", kSegmentationShape, {"out", "neck_out"});
    ASSERT_TRUE(instance);
    ASSERT_TRUE(instance->Run({{"input", planes(kSegmentationShape, {0, 0, 0})}}).IsOk());
    // Copies the shared pointer, so this tensor stays alive whatever the instance does with its
    // own map.
    const std::shared_ptr<vesk::Data> out = instance->GetOutputs().at("out");
    const float first = floats(*out)[0];
    ASSERT_TRUE(instance->Reshape({{"input", {1, 3, 128, 64}}}).IsOk());
    // Exact equality, because the reshape must leave the old buffer alone; the shape check
    // likewise expects the old 576 x 576.
    EXPECT_EQ(floats(*out)[0], first);
    EXPECT_EQ(out->GetShape(), (std::vector<int>{1, 1, 576, 576}));
}

// One configuration that must be refused for the network `stem`, with the code and the complete
// error text.
struct CreationRefusal {
    const char* name;
    const char* stem;
    vesk::InstanceConfig config;
    int32_t code;
    const char* text;
};

class CreationRefusalTest : public testing::TestWithParam<CreationRefusal> {};

TEST_P(CreationRefusalTest, GivesNoInstanceAndNamesTheProblem) {
    vesk_test::Loaded loaded = load_model(GetParam().stem);
    ASSERT_TRUE(loaded.engine);
    // The out parameter starts with a working instance. If it were null, the check below could not
    // tell whether a refused creation resets the pointer or merely leaves it as it was.
    std::shared_ptr<vesk::Instance> instance =
        make_instance("classifier", kClassifierShape, {"out"});
    const orvanta::AiStatus status = loaded.engine->CreateInstance(GetParam().config, instance);
    EXPECT_FALSE(instance);
    EXPECT_EQ(status.Code(), GetParam().code);
    EXPECT_EQ(status.Description(), GetParam().text);
}

vesk::InstanceConfig with_input(vesk::InstanceConfig config, const std::string& name,
                                vesk::InputConfig input) {
    // The configuration is a copy, so the shared base stays as it is. Its inputs are cleared
    // first, or the valid one would remain beside the replacement and the case would test two
    // inputs.
    config.inputs.clear();
    config.inputs[name] = input;
    return config;
}

// Applies `change` to a copy and returns it, which lets a table row alter one field in place.
template <typename Change>
vesk::InstanceConfig changed(vesk::InstanceConfig config, Change change) {
    change(config);
    return config;
}

// Has to stay above the table: objects of one source file are initialized in order of definition,
// and the rows copy this one.
const vesk::InstanceConfig kDetectorConfig = instance_config(kDetectorShape, {"scores", "boxes"});

// Code 0x9000 marks a configuration that does not fit the network, 0x9003 a setting that is not
// supported at all. Both the segmentation network and the classifier have an output "out", so a
// swapped pair is caught by the input shape in one direction and by "neck_out" in the other. Where
// several outputs are missing, the text names the first one listed.
const CreationRefusal kCreationRefusals[] = {
    {"OutputTheNetworkLacks", "detector", instance_config(kDetectorShape, {"scores", "logits"}),
     0x9000, "instance: network has no output \"logits\""},
    // The segmentation pair handed over where the classifier was meant, and the other way round.
    {"ClassifierShapeOnSegmentation", "segmentation", instance_config(kClassifierShape, {"out"}),
     0x9000,
     "instance: input \"input\" of shape 1x32x15x15 does not fit the network's 1x3x576x576"},
    {"SegmentationOutputsOnClassifier", "classifier",
     instance_config(kClassifierShape, {"out", "neck_out"}), 0x9000,
     "instance: network has no output \"neck_out\""},
    {"DetectorOutputsOnSegmentation", "segmentation",
     instance_config(kSegmentationShape, {"scores", "boxes"}), 0x9000,
     "instance: network has no output \"scores\""},
    {"InputTheNetworkLacks", "detector",
     with_input(kDetectorConfig, "image",
                vesk::InputConfig(kDetectorShape, vesk::DataType::kFloat32)),
     0x9000, "instance: network has no input \"image\""},
    {"WrongRank", "detector",
     with_input(kDetectorConfig, "input",
                vesk::InputConfig({3, 300, 300}, vesk::DataType::kFloat32)),
     0x9000, "instance: input \"input\" of shape 3x300x300 does not fit the network's 1x3x300x300"},
    {"NonPositiveSize", "detector",
     with_input(kDetectorConfig, "input",
                vesk::InputConfig({1, 3, 0, 300}, vesk::DataType::kFloat32)),
     0x9000, "instance: input \"input\" of shape 1x3x0x300 does not fit the network's 1x3x300x300"},
    {"NotFloat", "detector",
     with_input(kDetectorConfig, "input",
                vesk::InputConfig(kDetectorShape, static_cast<vesk::DataType>(2))),
     0x9000, "instance: input \"input\" of the network is float, not type 2"},
    {"NoInput", "detector", changed(kDetectorConfig, [](auto& c) { c.inputs.clear(); }), 0x9000,
     "instance: configuration names no input; the network's input is \"input\""},
    {"NoOutput", "detector", changed(kDetectorConfig, [](auto& c) { c.outputs.clear(); }), 0x9000,
     "instance: configuration names no output"},
    {"UnknownDevice", "detector",
     changed(kDetectorConfig, [](auto& c) { c.device_type = static_cast<vesk::DeviceType>(8); }),
     0x9003, "instance: device type 8 is not supported"},
    {"UnknownPrecision", "detector",
     changed(kDetectorConfig, [](auto& c) { c.precision = static_cast<vesk::Precision>(2); }),
     0x9003, "instance: precision 2 is not supported"},
    {"UnknownNetworkType", "detector",
     changed(kDetectorConfig, [](auto& c) { c.network_type = static_cast<vesk::NetworkType>(1); }),
     0x9003, "instance: network type 1 is not supported"},
    {"UnknownPowerMode", "detector",
     changed(kDetectorConfig, [](auto& c) { c.power_mode = static_cast<vesk::PowerMode>(1); }),
     0x9003, "instance: power mode 1 is not supported"},
};

INSTANTIATE_TEST_SUITE_P(Configurations, CreationRefusalTest, testing::ValuesIn(kCreationRefusals),
                         [](const testing::TestParamInfo<CreationRefusal>& info) {
                             return info.param.name;
                         });

// A thread count of -5 must neither refuse the creation nor stop the run.
TEST(InstanceTest, ThreadCountBelowOneCountsAsOne) {
    vesk_test::Loaded loaded = load_model("classifier");
    std::shared_ptr<vesk::Instance> instance;
    EXPECT_TRUE(
        loaded.engine
            ->CreateInstance(instance_config(kClassifierShape, {"out"}, vesk::DeviceType::kCpu, -5),
                             instance)
            .IsOk());
    ASSERT_TRUE(instance);
    EXPECT_TRUE(instance->Run({{"input", tensor(kClassifierShape)}}).IsOk());
}

// The inputs come from a function, so the tensors are made when the test runs and not while the
// table is initialized.
struct RunRefusal {
    const char* name;
    std::function<vesk::DataMap()> inputs;
    const char* text;
};

class RunRefusalTest : public testing::TestWithParam<RunRefusal> {};

// A refused run leaves no outputs, even where the run before it left some.
TEST_P(RunRefusalTest, LeavesNoOutputs) {
    auto instance = make_instance("classifier", kClassifierShape, {"out"});
    ASSERT_TRUE(instance);
    // This good run fills the output map. Without it the final check would pass on an instance
    // that never had outputs to clear.
    ASSERT_TRUE(instance->Run({{"input", tensor(kClassifierShape)}}).IsOk());
    ASSERT_EQ(instance->GetOutputs().size(), 1u);
    const orvanta::AiStatus status = instance->Run(GetParam().inputs());
    EXPECT_EQ(status.Code(), orvanta::kAiBadRequest);
    EXPECT_EQ(status.Description(), GetParam().text);
    EXPECT_TRUE(instance->GetOutputs().empty());
}

const RunRefusal kRunRefusals[] = {
    {"NoInput", [] { return vesk::DataMap(); }, "run: no tensor for input \"input\""},
    {"NullTensor",
     [] {
         // The name is present but its tensor is null, which gives the same error as a missing
         // name.
         return vesk::DataMap{{"input", nullptr}};
     },
     "run: no tensor for input \"input\""},
    {"UnknownName",
     [] {
         // The right input is there as well, so the surplus name alone must cause the refusal.
         return vesk::DataMap{{"input", tensor(kClassifierShape)},
                              {"image", tensor(kClassifierShape)}};
     },
     "run: network has no input \"image\""},
    {"ShapeNotReshaped",
     [] {
         // A run does not adopt a new shape by itself, even one that differs only in rows and
         // columns; that takes a reshape first.
         return vesk::DataMap{{"input", tensor({1, 32, 16, 16})}};
     },
     "run: input \"input\" has shape 1x32x16x16, the instance expects 1x32x15x15"},
    {"NotFloat",
     [] {
         return vesk::DataMap{{"input", std::make_shared<vesk::Data>(static_cast<vesk::DataType>(2),
                                                                     kClassifierShape)}};
     },
     "run: input \"input\" is not float"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, RunRefusalTest, testing::ValuesIn(kRunRefusals),
                         [](const testing::TestParamInfo<RunRefusal>& info) {
                             return info.param.name;
                         });

TEST(InstanceTest, TensorWithoutBufferIsRefused) {
    auto instance = make_instance("classifier", kClassifierShape, {"out"});
    ASSERT_TRUE(instance);
    // Asking for the shape the instance already has is accepted and changes nothing for the run
    // below.
    ASSERT_TRUE(instance->Reshape({{"input", {1, 32, 15, 15}}}).IsOk());
    // Negative sizes never reach the instance's shape, so compare against a buffer-less
    // tensor of the right shape made by an unknown data type.
    auto input = std::make_shared<vesk::Data>(static_cast<vesk::DataType>(2), kClassifierShape);
    EXPECT_EQ(instance->Run({{"input", input}}).Code(), orvanta::kAiBadRequest);
    EXPECT_TRUE(instance->GetOutputs().empty());
}

struct ReshapeRefusal {
    const char* name;
    vesk::ShapeMap request;
    const char* text;
};

// Each request here must be turned down without touching the instance.
class ReshapeRefusalTest : public testing::TestWithParam<ReshapeRefusal> {};

TEST_P(ReshapeRefusalTest, KeepsTheShapeItHad) {
    auto instance = make_instance("segmentation", {1, 3, 64, 64}, {"out", "neck_out"});
    ASSERT_TRUE(instance);
    const orvanta::AiStatus status = instance->Reshape(GetParam().request);
    EXPECT_EQ(status.Code(), orvanta::kAiBadRequest);
    EXPECT_EQ(status.Description(), GetParam().text);
    // A run with the old shape succeeds only if the refused request left that shape in force,
    // since a run rejects tensors of any other.
    EXPECT_TRUE(instance->Run({{"input", tensor({1, 3, 64, 64})}}).IsOk());
}

// Batch, channels and rank are fixed; rows and columns may change, but must be positive and not
// too large. The too large case asks for 3e10 elements. Apart from the unknown name, all rows
// share one text that gives the requested and the current shape.
const ReshapeRefusal kReshapeRefusals[] = {
    {"UnknownName", {{"image", {1, 3, 64, 64}}}, "reshape: network has no input \"image\""},
    {"OtherChannels",
     {{"input", {1, 4, 64, 64}}},
     "reshape: shape 1x4x64x64 does not fit input \"input\" of shape 1x3x64x64"},
    {"OtherBatch",
     {{"input", {2, 3, 64, 64}}},
     "reshape: shape 2x3x64x64 does not fit input \"input\" of shape 1x3x64x64"},
    {"OtherRank",
     {{"input", {1, 3, 64}}},
     "reshape: shape 1x3x64 does not fit input \"input\" of shape 1x3x64x64"},
    {"NegativeSize",
     {{"input", {1, 3, -64, 64}}},
     "reshape: shape 1x3x-64x64 does not fit input \"input\" of shape 1x3x64x64"},
    {"TooLarge",
     {{"input", {1, 3, 100000, 100000}}},
     "reshape: shape 1x3x100000x100000 does not fit input \"input\" of shape 1x3x64x64"},
};

INSTANTIATE_TEST_SUITE_P(Requests, ReshapeRefusalTest, testing::ValuesIn(kReshapeRefusals),
                         [](const testing::TestParamInfo<ReshapeRefusal>& info) {
                             return info.param.name;
                         });

// A shape that passes the checks but that the network cannot run on: the error inside the
// network becomes a failed run without outputs, not an exception.
TEST(InstanceTest, NetworkErrorBecomesAFailedRun) {
    auto instance = make_instance("segmentation", kSegmentationShape, {"out", "neck_out"});
    ASSERT_TRUE(instance);
    ASSERT_TRUE(instance->Run({{"input", tensor(kSegmentationShape)}}).IsOk());
    // The reshape accepts 2 x 2 because its checks do not run the network, so the failure appears
    // in the run after it.
    ASSERT_TRUE(instance->Reshape({{"input", {1, 3, 2, 2}}}).IsOk());
    orvanta::AiStatus status;
    // The status is declared outside the macro, so its code and text can still be checked
    // afterwards.
    EXPECT_NO_THROW(status = instance->Run({{"input", tensor({1, 3, 2, 2})}}));
    EXPECT_EQ(status.Code(), orvanta::kAiRunFailed);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check. The rest of the text comes from the failed network and is printed if the prefix is
    // wrong.
    EXPECT_EQ(status.Description().rfind("run: network failed: ", 0), 0u) << status.Description();
    EXPECT_TRUE(instance->GetOutputs().empty());
    // The instance recovers with a shape it can run.
    ASSERT_TRUE(instance->Reshape({{"input", {1, 3, 64, 64}}}).IsOk());
    EXPECT_TRUE(instance->Run({{"input", tensor({1, 3, 64, 64})}}).IsOk());
    EXPECT_EQ(instance->GetOutputs().size(), 2u);
}

// The same 2 x 2 shape that a reshape lets through is refused at creation, so a caller learns of
// it before the first run and gets no instance.
TEST(InstanceTest, ConfigurationTheNetworkCannotRunGivesNoInstance) {
    vesk_test::Loaded loaded = load_model("segmentation");
    std::shared_ptr<vesk::Instance> instance;
    const orvanta::AiStatus status =
        loaded.engine->CreateInstance(instance_config({1, 3, 2, 2}, {"out"}), instance);
    EXPECT_FALSE(instance);
    EXPECT_EQ(status.Code(), 0x9000);
    EXPECT_EQ(status.Description().rfind(
                  "instance: network does not run on input \"input\" of shape 1x3x2x2: ", 0),
              0u)
        << status.Description();
}

}  // namespace
