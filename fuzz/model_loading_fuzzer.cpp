// libFuzzer target: a network goes through the engine layer as a model pair whose manifest is
// made from the network itself (digest, graph input and outputs), so that every mutation gets
// past the digest to the structure check and on to OpenCV's importer and a first run.
//
// The mutator knows the ONNX message layout: it edits fields of the model, graph, nodes,
// attributes, tensors and value infos (drop, repeat, swap, change numbers, swap in names the
// model already uses or operator and attribute names), and only sometimes flips raw bytes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "protobuf_wire.h"
#include "sha256.h"
#include "vesk/vesk.h"

// Mutates ONNX networks field by field and drives each one through engine creation, instance
// creation, a reshape and a run. The custom mutator parses the input into wire fields, gathers the
// names in it, walks down to one message and edits it there, then serializes the result over the
// input. The test entry point receives plain bytes, derives a manifest from them and returns at
// the first refusal. The two entry points share no state. This function comes from libFuzzer and
// does the byte-level changes wherever field edits do not apply.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using vesk::wire::Field;
using vesk::wire::Message;

// Wire data does not say what type a message has, so the walk carries a Kind and derives the next
// one from the parent's kind and the field number. kOther marks what is not walked into, such as
// text, packed numbers and raw data.
enum class Kind {
    kModel,
    kGraph,
    kNode,
    kAttribute,
    kTensor,
    kValueInfo,
    kType,
    kTensorType,
    kShape,
    kDimension,
    kOpset,
    kOther
};

// Length-delimited fields that hold messages, by the kind of message holding them.
Kind child_kind(Kind parent, uint32_t number) {
    // These are ONNX's protobuf field numbers, and they mean something only together with the
    // parent: 5 is a tensor in a graph or an attribute, but an attribute in a node. Model 7, graph
    // 1, node 5 leads from the model to an attribute.
    switch (parent) {
        case Kind::kModel:
            return number == 7 ? Kind::kGraph : number == 8 ? Kind::kOpset : Kind::kOther;
        case Kind::kGraph:
            if (number == 1) return Kind::kNode;
            if (number == 5) return Kind::kTensor;
            if (number == 11 || number == 12 || number == 13) return Kind::kValueInfo;
            return Kind::kOther;
        case Kind::kNode:
            return number == 5 ? Kind::kAttribute : Kind::kOther;
        case Kind::kAttribute:
            // Field 6 leads back to a graph, so kinds can nest without end; mutate limits how deep
            // it goes.
            return number == 5 ? Kind::kTensor : number == 6 ? Kind::kGraph : Kind::kOther;
        case Kind::kValueInfo:
            return number == 2 ? Kind::kType : Kind::kOther;
        case Kind::kType:
            return number == 1 ? Kind::kTensorType : Kind::kOther;
        case Kind::kTensorType:
            return number == 2 ? Kind::kShape : Kind::kOther;
        case Kind::kShape:
            return number == 1 ? Kind::kDimension : Kind::kOther;
        default:
            return Kind::kOther;
    }
}

// Field numbers of each kind that hold a number, and what a new field of the kind may be.
struct NewField {
    uint32_t number;
    // The protobuf wire type: 0 is a varint, 2 is length-delimited and 5 is four fixed bytes.
    uint32_t type;
};

const std::vector<NewField>& fields_of(Kind kind) {
    // Built once, on the first call, so the returned references stay valid for the whole run. As
    // an example, {2, 5} under kAttribute is field 2 written as a four-byte float.
    static const std::map<Kind, std::vector<NewField>> fields = {
        {Kind::kModel, {{1, 0}, {7, 2}, {8, 2}}},
        {Kind::kGraph, {{1, 2}, {5, 2}, {11, 2}, {12, 2}, {15, 2}}},
        {Kind::kNode, {{1, 2}, {2, 2}, {4, 2}, {5, 2}, {7, 2}}},
        {Kind::kAttribute, {{1, 2}, {2, 5}, {3, 0}, {4, 2}, {5, 2}, {7, 5}, {8, 0}, {20, 0}}},
        {Kind::kTensor, {{1, 0}, {2, 0}, {4, 5}, {7, 0}, {8, 2}, {9, 2}, {14, 0}}},
        {Kind::kValueInfo, {{1, 2}, {2, 2}}},
        {Kind::kDimension, {{1, 0}, {2, 2}}},
        {Kind::kOpset, {{1, 2}, {2, 0}}},
    };
    static const std::vector<NewField> none;
    // Kinds without an entry, such as kShape, get the empty list, and mutate_here then makes no
    // new field.
    const auto found = fields.find(kind);
    return found == fields.end() ? none : found->second;
}

// Operator types, attribute names and attribute values that an importer can recognise, so that a
// text change has a chance of getting beyond an unknown-name error.
const char* const kWords[] = {"Conv",
                              "AveragePool",
                              "GlobalAveragePool",
                              "Relu",
                              "Sigmoid",
                              "Add",
                              "Mul",
                              "Concat",
                              "Softmax",
                              "Flatten",
                              "Transpose",
                              "Reshape",
                              "Resize",
                              "Gemm",
                              "Constant",
                              "MaxPool",
                              "BatchNormalization",
                              "Identity",
                              "Shape",
                              "Slice",
                              "Split",
                              "kernel_shape",
                              "strides",
                              "pads",
                              "dilations",
                              "group",
                              "auto_pad",
                              "ceil_mode",
                              "count_include_pad",
                              "axis",
                              "perm",
                              "mode",
                              "coordinate_transformation_mode",
                              "nearest_mode",
                              "transA",
                              "transB",
                              "alpha",
                              "beta",
                              "value",
                              "linear",
                              "nearest",
                              "half_pixel",
                              "asymmetric",
                              "align_corners",
                              "SAME_UPPER",
                              "VALID",
                              "NOTSET",
                              "",
                              "input",
                              "out"};

// Call collect_names before mutate, or text changes draw on kWords alone. Every choice comes from
// the one seeded generator, so the same seed and model give the same mutation.
class Mutator {
public:
    explicit Mutator(unsigned seed) : random_(seed) {}

    // Names the model holds, to swap one for another.
    void collect_names(const Message& message, Kind kind) {
        for (const Field& field : message) {
            if (field.type != vesk::wire::kLengthDelimited) continue;
            const Kind child = child_kind(kind, field.number);
            if (child != Kind::kOther) {
                Message inner;
                // A child that does not parse is passed over, and the names found elsewhere are
                // still used.
                if (vesk::wire::parse(field.bytes, inner)) collect_names(inner, child);
            } else if (field.bytes.size() < 64 &&
                       (kind == Kind::kNode || kind == Kind::kTensor || kind == Kind::kValueInfo)) {
                // The 64-byte limit keeps large tensor data out, though short raw data still gets
                // in. Repeats are kept, so a name used often is also picked more often.
                names_.push_back(field.bytes);
            }
        }
    }

    // Mutates `message` of `kind` or one message inside it; true when something changed.
    bool mutate(Message& message, Kind kind, int depth) {
        std::vector<size_t> children;
        for (size_t i = 0; i < message.size(); ++i) {
            if (message[i].type == vesk::wire::kLengthDelimited &&
                child_kind(kind, message[i].number) != Kind::kOther)
                children.push_back(i);
        }
        // Goes down three times in four while there is a child to enter. Reaching an attribute
        // through graph and node takes three such steps, so at most 27 in 64 mutations get that
        // far. The depth limit ends the recursion through nested graphs.
        if (!children.empty() && depth < 6 && pick(4) != 0) {
            const size_t index = children[pick(children.size())];
            Message inner;
            if (vesk::wire::parse(message[index].bytes, inner) &&
                mutate(inner, child_kind(kind, message[index].number), depth + 1)) {
                // The child's bytes are replaced only after a change inside it succeeded.
                // Otherwise they stay as they were and this message is mutated instead.
                message[index].bytes = vesk::wire::serialize(inner);
                return true;
            }
        }
        return mutate_here(message, kind);
    }

private:
    // Gives an index from 0 to count - 1. A count of 0 gives 0 and avoids a division by zero, but
    // callers must still check for an empty list before indexing.
    size_t pick(size_t count) { return count == 0 ? 0 : size_t(random_() % count); }

    uint64_t interesting_number() {
        // Small sizes, powers of two and the limits of signed types, where size and index
        // arithmetic tends to break. A negative value is widened to 64 bits, so -1 becomes 2^64 -
        // 1, which is how protobuf carries a negative int64 in a varint.
        static const int64_t kValues[] = {0,  1,  2,       3,         4,         5,        7,
                                          8,  13, 16,      32,        64,        255,      256,
                                          -1, -2, 1 << 16, INT32_MAX, INT32_MIN, INT64_MAX};
        if (pick(3) == 0) return random_();
        return uint64_t(kValues[pick(sizeof(kValues) / sizeof(kValues[0]))]);
    }

    uint64_t interesting_float() {
        static const float kValues[] = {0.f,   -0.f,   1.f,    -1.f,     0.5f,      2.f,
                                        1e30f, -1e30f, 1e-30f, INFINITY, -INFINITY, NAN};
        uint32_t bits = 0;
        const float value = kValues[pick(sizeof(kValues) / sizeof(kValues[0]))];
        // A fixed32 field holds the bit pattern, not the number: 1.f is stored as 0x3F800000.
        std::memcpy(&bits, &value, sizeof(bits));
        return bits;
    }

    std::string interesting_text() {
        // Half of the picks reuse a name of the model, which can rewire a node to another existing
        // tensor.
        if (!names_.empty() && pick(2) == 0) return names_[pick(names_.size())];
        return kWords[pick(sizeof(kWords) / sizeof(kWords[0]))];
    }

    bool mutate_here(Message& message, Kind kind) {
        // Picks 0 to 3 change the list of fields, one chance in seven each; the other three edit
        // the content of an existing field. A pick that cannot be applied returns false without
        // trying another, and the caller decides what to do next.
        switch (pick(7)) {
            case 0:  // drop a field
                if (message.empty()) return false;
                message.erase(message.begin() + long(pick(message.size())));
                return true;
            case 1: {  // repeat a field
                if (message.empty()) return false;
                // Copied by value, because the insert may move the vector's storage.
                const Field copy = message[pick(message.size())];
                message.insert(message.begin() + long(pick(message.size() + 1)), copy);
                return true;
            }
            // Order carries meaning in a graph: ONNX expects a node to come after those whose
            // outputs it uses, so a swap can break that.
            case 2: {  // swap two fields
                if (message.size() < 2) return false;
                std::swap(message[pick(message.size())], message[pick(message.size())]);
                return true;
            }
            case 3: {  // a new field of the kind
                const std::vector<NewField>& fields = fields_of(kind);
                if (fields.empty()) return false;
                const NewField& made = fields[pick(fields.size())];
                Field field;
                field.number = made.number;
                field.type = made.type;
                if (made.type == vesk::wire::kVarint) field.value = interesting_number();
                if (made.type == vesk::wire::kFixed32) field.value = interesting_float();
                // A field that should hold a message gets plain text as well, so a new graph field
                // 1 is a word where a node is expected.
                if (made.type == vesk::wire::kLengthDelimited) field.bytes = interesting_text();
                message.insert(message.begin() + long(pick(message.size() + 1)), field);
                return true;
            }
            default:
                break;
        }
        if (message.empty()) return false;
        Field& field = message[pick(message.size())];
        switch (field.type) {
            case vesk::wire::kVarint:
                // Half of the time the number moves by -2 to 2. The arithmetic is unsigned and
                // wraps, so 1 moved by -2 becomes 2^64 - 1.
                field.value = pick(2) ? interesting_number() : field.value + pick(5) - 2;
                return true;
            case vesk::wire::kFixed32:
                field.value = interesting_float();
                return true;
            case vesk::wire::kFixed64:
                field.value = random_();
                return true;
            default:
                break;
        }
        // Only content that is not a known message is replaced by text, two times in three; a
        // known message goes on to the byte-level change below.
        if (child_kind(kind, field.number) == Kind::kOther && pick(3) != 0) {
            field.bytes = interesting_text();
            return true;
        }
        // Raw bytes of a string, packed numbers or tensor data.
        std::string bytes = field.bytes;
        // The 16 spare bytes let the content grow, and they also make &bytes[0] valid for an empty
        // field. The old length is passed as the size and the larger one as the limit.
        const size_t room = bytes.size() + 16;
        bytes.resize(room);
        const size_t size =
            LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(&bytes[0]), field.bytes.size(), room);
        bytes.resize(size);
        field.bytes = std::move(bytes);
        return true;
    }

    std::mt19937_64 random_;
    std::vector<std::string> names_;
};

// The result of parse is not passed on, so callers simply work with the fields they find and get
// no sign of damaged bytes.
Message parsed(const std::string& bytes) {
    Message message;
    vesk::wire::parse(bytes, message);
    return message;
}

// The bytes of the first field `number` of the message in `bytes`, or empty.
std::string field_bytes(const std::string& bytes, uint32_t number) {
    // The parsed message is a temporary that lives until the loop ends, so its bytes can be moved
    // out instead of copied.
    for (Field& field : parsed(bytes))
        if (field.number == number) return std::move(field.bytes);
    return std::string();
}

// A missing field and a stored 0 both give 0; manifest_for treats the two alike, as an unknown
// dimension.
uint64_t field_value(const std::string& bytes, uint32_t number) {
    for (const Field& field : parsed(bytes))
        if (field.number == number && field.type == vesk::wire::kVarint) return field.value;
    return 0;
}

// The manifest a pair for `network` would carry: the first graph input that no initializer
// repeats, its dimensions (unknown ones 32, all at most 320) and up to four graph outputs.
std::string manifest_for(const std::string& network, std::vector<int>& shape,
                         std::vector<std::string>& outputs, std::string& input) {
    const Message graph = parsed(field_bytes(network, 7));
    // Collected in a pass of their own, because an initializer may follow the graph inputs in the
    // message.
    std::vector<std::string> initializers;
    for (const Field& field : graph)
        if (field.number == 5) initializers.push_back(field_bytes(field.bytes, 8));
    for (const Field& field : graph) {
        if (field.number == 12 && outputs.size() < 4)
            outputs.push_back(field_bytes(field.bytes, 1));
        // Once an input has been chosen, later ones are ignored, while the loop goes on for the
        // outputs.
        if (field.number != 11 || !input.empty()) continue;
        const std::string name = field_bytes(field.bytes, 1);
        if (std::find(initializers.begin(), initializers.end(), name) != initializers.end())
            continue;
        input = name;
        const std::string dims =
            field_bytes(field_bytes(field_bytes(field.bytes, 2), 1), 2);  // type.tensor_type.shape
        for (const Field& dim : parsed(dims)) {
            if (dim.number != 1) continue;
            const uint64_t size = field_value(dim.bytes, 1);
            // A size over 320 becomes 32 and is not cut to 320: dimensions 1, 3, 576, 576 give 1,
            // 3, 32, 32. This keeps each run small.
            shape.push_back(size >= 1 && size <= 320 ? int(size) : 32);
        }
    }
    // Covers a network with no usable input shape as well as one with more than four dimensions.
    if (shape.empty() || shape.size() > 4) shape = {1, 3, 32, 32};
    // Names are joined in without escaping, so the caller has to check them with json_safe before
    // the manifest is used.
    std::string text = "{\"format\":\"onnx\",\"sha256\":\"" + vesk::sha256_hex(network) +
                       "\",\"input\":{\"name\":\"" + input + "\",\"shape\":[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
    text += "]},\"outputs\":[";
    for (size_t i = 0; i < outputs.size(); ++i) text += (i ? ",\"" : "\"") + outputs[i] + "\"";
    return text + "]}";
}

// Refuses the characters that JSON text needs escaped. The cast matters where char is signed: a
// UTF-8 byte such as 0xC3 would otherwise be negative and count as a control character.
bool json_safe(const std::string& text) {
    for (char c : text)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

}  // namespace

// A refused network is an ordinary result and returns 0 like a completed run; what the fuzzer
// looks for is a crash or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto network = std::make_shared<std::string>(reinterpret_cast<const char*>(data), size);
    std::vector<int> shape;
    std::vector<std::string> outputs;
    std::string input;
    auto manifest = std::make_shared<std::string>(manifest_for(*network, shape, outputs, input));
    // Such a name would change the manifest's structure, so the input is dropped before the engine
    // sees it.
    if (!json_safe(input)) return 0;
    for (const std::string& output : outputs)
        if (!json_safe(output)) return 0;

    vesk::Code code = vesk::Code::kSuccess;
    std::string error;
    auto engine = vesk::VeskFactory::Create(
        code, error, vesk::ModelConfigV2::Create(network, manifest, nullptr, false));
    if (!engine) return 0;
    std::map<std::string, vesk::InputConfig> inputs;
    // Uses the name and shape written to the manifest, so that the configuration and the manifest
    // agree.
    inputs[input] = vesk::InputConfig(shape, vesk::DataType::kFloat32);
    const vesk::InstanceConfig config(inputs, outputs, vesk::NetworkType::kDefault,
                                      vesk::DeviceType::kCpu, 1, vesk::Precision::kFloat32,
                                      vesk::PowerMode::kDefault);
    std::shared_ptr<vesk::Instance> instance;
    if (!engine->CreateInstance(config, instance).IsOk()) return 0;
    // A second shape, one row high at the 1/32 stage, as the pipeline's widest crops are.
    if (shape.size() == 4) {
        // Batch and channels stay as they were. A 32 x 64 input is 1 x 2 after a reduction by 32.
        std::vector<int> other = {shape[0], shape[1], 32, 64};
        if (instance->Reshape({{input, other}}).IsOk()) {
            auto tensor = std::make_shared<vesk::Data>(vesk::DataType::kFloat32, other);
            // The returned status is not looked at, since a run that reports an error is as
            // acceptable as one that succeeds.
            instance->Run({{input, tensor}});
        }
    }
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned seed) {
    Mutator mutator(seed);
    Message model;
    // Bytes that no longer parse, and now and then any input, get byte-level changes.
    if (seed % 8 == 0 ||
        !vesk::wire::parse(std::string_view(reinterpret_cast<char*>(data), size), model))
        return LLVMFuzzerMutate(data, size, max_size);
    mutator.collect_names(model, Kind::kModel);
    // A try can fail, for example when it picks a swap in a message with one field, so up to four
    // are made. If all of them fail, the model is serialized unchanged.
    for (int attempt = 0; attempt < 4; ++attempt)
        if (mutator.mutate(model, Kind::kModel, 0)) break;
    const std::string bytes = vesk::wire::serialize(model);
    // `data` still holds the original bytes here, so a result that does not fit is discarded and
    // the original gets a byte-level change within the limit.
    if (bytes.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, bytes.data(), bytes.size());
    return bytes.size();
}
