// The structure check ahead of OpenCV's importer: what OpenCV 4.6 assumes of a graph, one
// hand-built network per broken assumption, the two crafted pairs that crashed it, and every
// network the project ships or builds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "onnx_builder.h"
#include "onnx_check.h"
#include "test_support.h"

namespace {

namespace onnx = vesk_test::onnx;
using vesk_test::load;
using vesk_test::manifest_for;
using vesk_test::read_bytes;

// Positions in the nodes of base_graph, so the order must match the list there. They stop being
// right once a case inserts a node in front.
enum Step { kConv, kRelu, kPool };

// input -> Conv 3x3 (8 channels) -> Relu -> AveragePool 2x2 -> "out".
onnx::Graph base_graph() {
    // A graph that passes the check, from which each broken case departs. On the 32x32 input used
    // here the padded Conv keeps 32x32 and the pool halves it, so "out" is 1x8x16x16.
    onnx::Graph graph;
    graph.nodes = {
        {"Conv",
         {"input", "w", "b"},
         {"conv"},
         {onnx::ints_attribute("kernel_shape", {3, 3}),
          onnx::ints_attribute("pads", {1, 1, 1, 1})}},
        {"Relu", {"conv"}, {"relu"}, {}},
        {"AveragePool",
         {"relu"},
         {"out"},
         {onnx::ints_attribute("kernel_shape", {2, 2}), onnx::ints_attribute("strides", {2, 2})}},
    };
    // The order matters: the cases reach the weights as initializers[0] and the bias as
    // initializers[1]. The weights hold 8 * 3 * 3 * 3 = 216 values.
    graph.initializers = {onnx::float_tensor("w", {8, 3, 3, 3}, std::vector<float>(216, 0.1f)),
                          onnx::float_tensor("b", {8}, std::vector<float>(8, 0.f))};
    graph.inputs = {onnx::value_info("input", {1, 3, 0, 0})};
    graph.outputs = {onnx::value_info("out", {1, 8, 0, 0})};
    return graph;
}

// Ends the base graph in one more node of `op_type` reading "out", whose output is the graph's.
void append(onnx::Graph& graph, onnx::Node node) {
    // The output name has to be read before the node is moved into the graph, since the move
    // leaves its vectors without their contents. The old graph output is replaced, and "out"
    // becomes an inner value that the new node reads.
    graph.outputs = {onnx::value_info(node.outputs.front(), {})};
    graph.nodes.push_back(std::move(node));
}

// Writes the same name and values as ints_attribute but leaves out field 20, so the missing type
// is the one difference the check can object to.
std::string attribute_without_type(const std::string& name, const std::vector<int64_t>& ints) {
    onnx::Message fields = {onnx::bytes_field(1, name)};
    for (int64_t value : ints) fields.push_back(onnx::varint_field(8, uint64_t(value)));
    return vesk::wire::serialize(fields);
}

// The manifest is made from the bytes actually loaded, so its digest matches even a damaged
// network and a refusal is not down to a mismatch between the two. The input shape and output name
// are those of the base graph.
vesk_test::Loaded load_network(const std::string& network) {
    return load(network, manifest_for(network, {1, 3, 32, 32}, {"out"}));
}

// The control for the broken cases: since the undamaged graph loads and an instance can be created
// from it, a refusal below comes from the damage done to it.
TEST(StructureCheckTest, BaseNetworkLoadsAndRuns) {
    const std::string network = onnx::model_bytes(base_graph());
    const vesk_test::Loaded loaded = load_network(network);
    ASSERT_TRUE(loaded.engine) << loaded.error;
    std::shared_ptr<vesk::Instance> instance;
    ASSERT_TRUE(
        loaded.engine->CreateInstance(vesk_test::instance_config({1, 3, 32, 32}, {"out"}), instance)
            .IsOk());
}

// The damage is applied to a new base graph for each case, so cases cannot affect one another. The
// text is searched for as a substring and should be specific enough to tell this refusal from
// others.
struct BrokenCase {
    const char* name;
    std::function<void(onnx::Graph&)> damage;
    const char* text;  // part of the refusal
};

class BrokenGraphTest : public testing::TestWithParam<BrokenCase> {};

// It is not enough that loading fails: the code, the start of the message and the expected reason
// must all match, so a network turned away for some other reason fails the test.
TEST_P(BrokenGraphTest, IsRefusedBeforeOpenCvSeesIt) {
    onnx::Graph graph = base_graph();
    GetParam().damage(graph);
    const vesk_test::Loaded loaded = load_network(onnx::model_bytes(graph));
    EXPECT_FALSE(loaded.engine);
    EXPECT_EQ(loaded.code, vesk::Code::kInvalidNetwork);
    // With a start position of 0, rfind can match nowhere but at the beginning, so this is a test
    // for a prefix.
    EXPECT_EQ(loaded.error.rfind("model pair: network could not be read: ", 0), 0u) << loaded.error;
    EXPECT_NE(loaded.error.find(GetParam().text), std::string::npos) << loaded.error;
}

// Replaces the whole list, including the base graph's kernel_shape and strides. A case that is not
// about the kernel must therefore give kernel_shape again, or it would be refused for lacking it.
// The list is captured by value because the returned function outlives the parameter.
std::function<void(onnx::Graph&)> pool_attributes(std::vector<std::string> attributes) {
    return [attributes](onnx::Graph& g) { g.nodes[kPool].attributes = attributes; };
}

// Keeps a valid kernel_shape and drops the base graph's pads before adding the extra attributes.
// That way AutoPadAndPads can supply its own pads without giving the attribute twice.
std::function<void(onnx::Graph&)> conv_attributes(std::vector<std::string> extra) {
    return [extra](onnx::Graph& g) {
        g.nodes[kConv].attributes = {onnx::ints_attribute("kernel_shape", {3, 3})};
        for (const std::string& attribute : extra) g.nodes[kConv].attributes.push_back(attribute);
    };
}

// Appends a node after the pool. The captured node is copied at each call, because append takes
// its argument by value and moves from that copy.
std::function<void(onnx::Graph&)> then(onnx::Node node) {
    return [node](onnx::Graph& g) { append(g, node); };
}

// Each entry aims at one broken rule and leaves the rest of the graph valid, so that the expected
// reason is the one reported. A new entry needs the same care: a second defect may be found first
// and change the message.
const BrokenCase kBrokenGraphs[] = {
    // Graph inputs, outputs and names.
    {"NodeWithSecondOutput", [](auto& g) { g.nodes[kRelu].outputs = {"relu", "extra"}; },
     "has more than one output"},
    {"NodeRedefinesAnInitializer",
     [](auto& g) {
         // The pool is rewired to the new name as well; otherwise it would read "relu", which no
         // node defines any more, and the graph would have a second defect.
         g.nodes[kRelu].outputs = {"w"};
         g.nodes[kPool].inputs = {"w"};
     },
     "defines \"w\" a second time"},
    {"NodeRedefinesTheInput",
     [](auto& g) {
         // Rewired for the same reason as in the case above, this time with the name of the graph
         // input.
         g.nodes[kRelu].outputs = {"input"};
         g.nodes[kPool].inputs = {"input"};
     },
     "defines \"input\" a second time"},
    {"InputIsAlsoAnOutput",
     [](auto& g) { g.outputs.push_back(onnx::value_info("input", {})); },
     "graph output \"input\" is not the output of a node"},
    {"InitializerIsAnOutput", [](auto& g) { g.outputs.push_back(onnx::value_info("w", {})); },
     "graph output \"w\" is not the output of a node"},
    {"OutputOfNoNode", [](auto& g) { g.outputs = {onnx::value_info("nothing", {})}; },
     "graph output \"nothing\" is not the output of a node"},
    {"OutputListedTwice", [](auto& g) { g.outputs.push_back(g.outputs.front()); },
     "graph output \"out\" is listed twice"},
    {"NoOutputs", [](auto& g) { g.outputs.clear(); }, "the graph has no outputs"},
    {"InputListedTwice", [](auto& g) { g.inputs.push_back(g.inputs.front()); },
     "graph input \"input\" is listed twice"},
    {"InitializerDefinedTwice", [](auto& g) { g.initializers.push_back(g.initializers.back()); },
     "initializer \"b\" is defined twice"},
    {"InitializerOfStrings",
     [](auto& g) {
         // Built by hand because the tensor helpers write just floats and int64 values. Data type
         // 8 is STRING in ONNX, and field 6 holds string data. No node reads "s", so the case also
         // requires that unused initializers are checked.
         g.initializers.push_back(vesk::wire::serialize(
             {onnx::varint_field(2, 8), onnx::bytes_field(8, "s"), onnx::bytes_field(6, "x")}));
     },
     "is of data type 8"},
    {"InitializerInRawAndTypedFields",
     [](auto& g) {
         // float_tensor has already put the bias in the raw field 9. Adding one entry to field 4,
         // the typed float data, gives the tensor two sources of values that need not agree.
         onnx::Message fields;
         vesk::wire::parse(g.initializers[1], fields);
         fields.push_back(onnx::fixed32_field(4, 1.f));
         g.initializers[1] = vesk::wire::serialize(fields);
     },
     "tensor \"b\" stores its data in more than one field"},
    // Operators and their inputs.
    {"OperatorOutsideTheList", [](auto& g) { g.nodes[kRelu].op_type = "LRN"; },
     "node \"relu\" (LRN) is not an operator the engine runs"},
    {"TooManyInputs", [](auto& g) { g.nodes[kRelu].inputs = {"conv", "conv"}; }, "has 2 inputs"},
    {"MissingRequiredInput", [](auto& g) { g.nodes[kConv].inputs = {"input", ""}; },
     "lacks an input"},
    // Attributes: presence, type, spelling.
    {"PoolWithoutKernelButWithPads", pool_attributes({onnx::ints_attribute("pads", {2, 6, 2, 6})}),
     "lacks its attribute \"kernel_shape\""},
    {"MisspelledAttribute",
     pool_attributes({onnx::ints_attribute("kernel_shapm", {2, 2}),
                      onnx::ints_attribute("kernel_shape", {2, 2})}),
     "unknown attribute \"kernel_shapm\""},
    {"AttributeWithoutType", pool_attributes({attribute_without_type("kernel_shape", {2, 2})}),
     "attribute \"kernel_shape\" is not of its type"},
    {"AttributeOfAnotherType", pool_attributes({onnx::int_attribute("kernel_shape", 2)}),
     "attribute \"kernel_shape\" is not of its type"},
    {"AttributeGivenTwice",
     pool_attributes(
         {onnx::ints_attribute("kernel_shape", {2, 2}), onnx::ints_attribute("kernel_shape", {2, 2})}),
     "is given twice"},
    // Windows of Conv and AveragePool.
    {"KernelOfZero", pool_attributes({onnx::ints_attribute("kernel_shape", {0, 2})}),
     "kernel size out of range"},
    {"KernelOfFourAxes", pool_attributes({onnx::ints_attribute("kernel_shape", {2, 2, 2, 2})}),
     "kernel of 4 axes"},
    {"StrideOfZero",
     pool_attributes(
         {onnx::ints_attribute("kernel_shape", {2, 2}), onnx::ints_attribute("strides", {0, 2})}),
     "attribute \"strides\" is out of range"},
    {"StridesForOneAxis",
     pool_attributes(
         {onnx::ints_attribute("kernel_shape", {2, 2}), onnx::ints_attribute("strides", {2})}),
     "attribute \"strides\" is out of range"},
    {"PadsBeyondTheKernel",
     pool_attributes(
         {onnx::ints_attribute("kernel_shape", {2, 2}), onnx::ints_attribute("pads", {2, 2, 2, 2})}),
     "pads beyond its kernel"},
    {"NegativePad",
     pool_attributes(
         {onnx::ints_attribute("kernel_shape", {2, 2}), onnx::ints_attribute("pads", {0, -1, 0, 0})}),
     "attribute \"pads\" is out of range"},
    {"PadsForOneSide",
     pool_attributes(
         {onnx::ints_attribute("kernel_shape", {2, 2}), onnx::ints_attribute("pads", {1, 1})}),
     "attribute \"pads\" is out of range"},
    {"CeilModeOfTwo",
     pool_attributes(
         {onnx::ints_attribute("kernel_shape", {2, 2}), onnx::int_attribute("ceil_mode", 2)}),
     "attribute \"ceil_mode\" is neither 0 nor 1"},
    {"UnknownAutoPad",
     pool_attributes({onnx::ints_attribute("kernel_shape", {2, 2}),
                      onnx::string_attribute("auto_pad", "SOMETIMES")}),
     "attribute \"auto_pad\" is out of range"},
    {"AutoPadAndPads", conv_attributes({onnx::string_attribute("auto_pad", "SAME_UPPER"),
                                        onnx::ints_attribute("pads", {1, 1, 1, 1})}),
     "has both pads and an automatic padding"},
    {"DilationOfZero", conv_attributes({onnx::ints_attribute("dilations", {0, 1})}),
     "attribute \"dilations\" is out of range"},
    {"GroupOfZero", conv_attributes({onnx::int_attribute("group", 0)}),
     "attribute \"group\" is out of range"},
    {"GroupNotDividingTheChannels", conv_attributes({onnx::int_attribute("group", 3)}),
     "weights that do not fit its kernel and groups"},
    {"WeightsOfFiveAxes",
     [](auto& g) {
         // The extra axis of 1 leaves the element count at 8 * 3 * 3 * 3 * 1 = 216, so the data
         // still fits the dims and the number of axes is the only thing wrong.
         g.initializers[0] = onnx::float_tensor("w", {8, 3, 3, 3, 1}, std::vector<float>(216));
     },
     "weights that do not fit its kernel and groups"},
    {"WeightsComputedByANode",
     [](auto& g) {
         // Placed first so that "w2" is defined before the Conv reads it. This shifts the other
         // nodes by one, which is why the Conv is nodes[1] on the next line and kConv would now
         // pick the new Relu.
         g.nodes.insert(g.nodes.begin(), {"Relu", {"w"}, {"w2"}, {}});
         g.nodes[1].inputs[1] = "w2";
     },
     "weights that are not a float constant"},
    {"BiasOfAnotherSize",
     [](auto& g) { g.initializers[1] = onnx::float_tensor("b", {4}, std::vector<float>(4)); },
     "bias that does not fit its weights"},
    // Other operators' values.
    {"ConcatWithoutAxis", then({"Concat", {"out", "out"}, {"cat"}, {}}),
     "lacks its attribute \"axis\""},
    {"ConcatAxisOutOfRange",
     then({"Concat", {"out", "out"}, {"cat"}, {onnx::int_attribute("axis", 7)}}),
     "attribute \"axis\" is out of range"},
    {"TransposeWithRepeatedAxis",
     then({"Transpose", {"out"}, {"t"}, {onnx::ints_attribute("perm", {0, 1, 1, 3})}}),
     "is not a permutation"},
    {"ReshapeToAComputedShape", then({"Reshape", {"out", "relu"}, {"r"}, {}}),
     "shape that is not a constant list"},
    {"ReshapeWithTwoUnknownDimensions",
     [](auto& g) {
         // In a Reshape target, -1 stands for a size worked out from the others. The 1x8x16x16
         // input has 2048 elements, and with {1, -1, -1} any pair of factors of 2048 would do, so
         // the shape has no single answer.
         g.initializers.push_back(onnx::int64_tensor("shape", {3}, {1, -1, -1}));
         append(g, {"Reshape", {"out", "shape"}, {"r"}, {}});
     },
     "more than one unknown dimension"},
    {"ResizeByZero",
     [](auto& g) {
         // The scales are one per axis in the order batch, channels, rows, columns, so the zero
         // would leave the output without rows.
         g.initializers.push_back(onnx::float_tensor("scales", {4}, {1, 1, 0, 2}));
         append(g, {"Resize", {"out", "", "scales"}, {"up"}, {}});
     },
     "scale out of range"},
    {"ResizeWithoutScalesOrSizes", then({"Resize", {"out", ""}, {"up"}, {}}),
     "neither constant scales nor constant sizes"},
    {"ResizeByCubicSpline",
     [](auto& g) {
         // These scales are valid, doubling rows and columns, so the mode is the only thing left
         // to refuse.
         g.initializers.push_back(onnx::float_tensor("scales", {4}, {1, 1, 2, 2}));
         append(g, {"Resize",
                    {"out", "", "scales"},
                    {"up"},
                    {onnx::string_attribute("mode", "cubic")}});
     },
     "attribute \"mode\" is out of range"},
    {"ConstantWithoutValue", then({"Constant", {}, {"c"}, {}}), "lacks its attribute \"value\""},
};

// The case name is the whole test suffix, so names in the table must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(Graphs, BrokenGraphTest, testing::ValuesIn(kBrokenGraphs),
                         [](const testing::TestParamInfo<BrokenCase>& info) {
                             return info.param.name;
                         });

// The networks the project ships and the hand-built ones the tests load.
TEST(StructureCheckTest, AcceptsEveryNetworkOfTheProject) {
    // The counterweight to the broken cases: a rule made too strict shows up here. Both folders
    // hold the same three stems, giving six pairs, and the expectations are not fatal, so one run
    // reports every pair that is refused.
    for (const std::string folder : {LORVANE_MODELS_DIR, LORVANE_TEST_MODELS_DIR}) {
        for (const char* stem : {"detector", "segmentation", "classifier"}) {
            const std::string path = folder + "/" + stem;
            const std::string network = read_bytes(path + ".onnx");
            std::string error;
            // The check is called on its own first, so that its own message is shown, and then the
            // pair goes through the full load, which covers the manifest and the importer as well.
            EXPECT_TRUE(vesk::check_onnx_structure(network, error)) << path << ": " << error;
            const vesk_test::Loaded loaded = load(network, read_bytes(path + ".json"));
            EXPECT_TRUE(loaded.engine) << path << ": " << loaded.error;
        }
    }
}

// Two segmentation pairs altered by a fuzzer, their digests recomputed: OpenCV 4.6 read freed
// memory in updateLayersShapes on the first ("roi" became a second output of Resize), and divided
// by zero in readNetFromONNX on the second (an AveragePool lost its kernel and gained pads).
struct CraftedCase {
    // Both the directory under the crafted fixtures and the name of the test, so it has to be a
    // valid test name too.
    const char* folder;
    const char* text;
};

class CraftedPairTest : public testing::TestWithParam<CraftedCase> {};

// Uses the manifest stored beside each network instead of a generated one, so the pair is loaded
// exactly as it was saved.
TEST_P(CraftedPairTest, IsRefused) {
    const std::string folder = std::string(LORVANE_FIXTURES_DIR) + "/crafted/" + GetParam().folder;
    const std::string network = read_bytes(folder + "/segmentation.onnx");
    // A fixture that cannot be read comes back as an empty string; stopping here reports it by its
    // folder, not as a refusal with the wrong text.
    ASSERT_FALSE(network.empty()) << folder;
    const vesk_test::Loaded loaded = load(network, read_bytes(folder + "/segmentation.json"));
    EXPECT_FALSE(loaded.engine);
    EXPECT_EQ(loaded.code, vesk::Code::kInvalidNetwork);
    // The reason is checked as well as the code, which ties each fixture to the rule that is meant
    // to stop it.
    EXPECT_NE(loaded.error.find(GetParam().text), std::string::npos) << loaded.error;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, CraftedPairTest,
    testing::Values(CraftedCase{"segv", "node \"roi\" (Resize) has more than one output"},
                    CraftedCase{"fpe", "attribute \"kernel_shape\" is not of its type"}),
    [](const testing::TestParamInfo<CraftedCase>& info) { return info.param.folder; });

}  // namespace
