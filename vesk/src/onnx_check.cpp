/*
 * Decides from the raw bytes of an ONNX model whether its graph keeps to the operators, attributes
 * and constants listed here, without building the model. check_onnx_structure finds the single
 * graph and hands it to a GraphCheck, which takes initializers and inputs first, then the nodes in
 * stream order, then the outputs. A node is matched to an operator rule, its attributes are read
 * and typed, and its values are checked against constants seen earlier. The first problem is kept
 * as the error text and stops the walk. Views point into the caller's bytes, which must outlive
 * the check.
 */
#include "onnx_check.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "protobuf_wire.h"

namespace vesk {
namespace {

// Field numbers of onnx.proto that the check reads.
enum ModelField : uint32_t { kModelGraph = 7 };
enum GraphField : uint32_t {
    kGraphNode = 1,
    kGraphInitializer = 5,
    kGraphInput = 11,
    kGraphOutput = 12,
    // Listed so that read_graph can refuse it; a field missing from this enum is skipped without
    // an error.
    kGraphSparseInitializer = 15,
};
enum NodeField : uint32_t {
    kNodeInput = 1,
    kNodeOutput = 2,
    kNodeOpType = 4,
    kNodeAttribute = 5,
    kNodeDomain = 7,
};
enum AttributeField : uint32_t {
    kAttributeName = 1,
    kAttributeFloat = 2,
    kAttributeInt = 3,
    kAttributeString = 4,
    kAttributeTensor = 5,
    kAttributeGraph = 6,
    kAttributeFloats = 7,
    kAttributeInts = 8,
    kAttributeStrings = 9,
    kAttributeTensors = 10,
    kAttributeGraphs = 11,
    kAttributeTypeProto = 14,
    kAttributeTypeProtos = 15,
    kAttributeType = 20,
    kAttributeSparseTensor = 22,
    kAttributeSparseTensors = 23,
};
enum TensorField : uint32_t {
    kTensorDims = 1,
    kTensorDataType = 2,
    kTensorFloatData = 4,
    kTensorInt32Data = 5,
    kTensorStringData = 6,
    kTensorInt64Data = 7,
    kTensorName = 8,
    kTensorRawData = 9,
    kTensorDoubleData = 10,
    kTensorUint64Data = 11,
    kTensorExternalData = 13,
    kTensorDataLocation = 14,
};
enum ValueInfoField : uint32_t { kValueInfoName = 1 };

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// AttributeProto.type; kNone for an attribute that carries no value.
enum AttributeType : int64_t {
    kNone = 0,
    kFloat = 1,
    kInt = 2,
    kString = 3,
    kTensor = 4,
    kInts = 7,
    kOtherType = 99,  // graphs, lists other than INTS, sparse tensors, type protos
};

// TensorProto.data_type values the networks store.
enum DataType : int64_t { kFloatData = 1, kInt32Data = 6, kInt64Data = 7 };

// Bounds the product of a tensor's dimensions. At 8 bytes per element the byte size stays within
// 2^43, so the 64-bit arithmetic in check_tensor cannot overflow.
constexpr uint64_t kMaxElements = uint64_t(1) << 40;
// Constants up to this size keep their values for the checks of Reshape and Resize.
constexpr uint64_t kMaxKeptValues = 64;

// Reads protobuf wire format; every read is bounds-checked and a failure sticks.
class WireReader {
public:
    // Holds a view and copies nothing, so the bytes must stay alive as long as the reader and the
    // views it hands out.
    explicit WireReader(std::string_view bytes) : rest_(bytes) {}

    bool at_end() const { return rest_.empty(); }

    // A key packs the field number above three bits of wire type: 58 gives field 58 >> 3 = 7 and
    // wire type 58 & 7 = 2. Field number 0 is not legal in protobuf, and the upper bound keeps the
    // cast to 32 bits from losing bits. The value itself is still unread afterwards, so the caller
    // must read or skip it before asking for the next key.
    bool next_field(uint32_t& field, uint32_t& wire_type) {
        uint64_t key = 0;
        if (!varint(key) || (key >> 3) == 0 || (key >> 3) > UINT32_MAX) return false;
        field = uint32_t(key >> 3);
        wire_type = uint32_t(key & 7);
        return true;
    }

    bool varint(uint64_t& value) { return wire::read_varint(rest_, value); }

    // Copied with memcpy because the four bytes may start at an unaligned address.
    bool fixed32(float& value) {
        if (rest_.size() < 4) return false;
        std::memcpy(&value, rest_.data(), 4);  // little-endian, as protobuf stores it
        rest_.remove_prefix(4);
        return true;
    }

    bool bytes(std::string_view& value) {
        uint64_t length = 0;
        // The length is compared as 64 bits with what is left before it is cast, so a huge length
        // fails here instead of being truncated to a small one.
        if (!varint(length) || length > rest_.size()) return false;
        value = rest_.substr(0, size_t(length));
        rest_.remove_prefix(size_t(length));
        return true;
    }

    // Moves past a value that the caller does not want. The wire type alone tells its size, which
    // is how unknown fields can be passed over.
    bool skip(uint32_t wire_type) {
        uint64_t ignored = 0;
        std::string_view ignored_bytes;
        switch (wire_type) {
            case kVarint:
                return varint(ignored);
            case kFixed64:
                return advance(8);
            case kLengthDelimited:
                return bytes(ignored_bytes);
            case kFixed32:
                return advance(4);
            default:
                return false;  // groups and reserved wire types do not occur in ONNX
        }
    }

private:
    bool advance(size_t count) {
        // remove_prefix has undefined behaviour beyond the end of the view, so the size is tested
        // first.
        if (count > rest_.size()) return false;
        rest_.remove_prefix(count);
        return true;
    }

    // The unread remainder; it shrinks from the front as values are taken.
    std::string_view rest_;
};

// Element counts found in each storage field of a tensor, and the values of small ones.
struct TensorData {
    std::string name;
    std::vector<int64_t> dims;
    int64_t data_type = 0;
    // True element counts, also where the values are not kept. check_tensor adds them up to see
    // which fields hold data.
    size_t floats = 0, int32s = 0, strings = 0, int64s = 0, doubles = 0, uint64s = 0;
    bool has_raw = false;
    // Still points into the model bytes, also in the copies that GraphCheck stores among its
    // constants.
    std::string_view raw;
    bool external = false;
    // These two lists may be shorter than the element count: large tensors are cut or left empty,
    // so a user must compare the size before relying on the values.
    std::vector<float> float_values;
    std::vector<int64_t> int64_values;
};

// Adds the values of a repeated varint field, packed or not, to `count` (and to `values`).
bool read_varints(WireReader& reader, uint32_t wire_type, size_t& count,
                  std::vector<int64_t>* values = nullptr) {
    // Unpacked lists arrive as one call per element, packed ones as a single block. A block with
    // the bytes 01 03 adds 2 to `count`. The cast to int64_t brings back negative numbers, which
    // protobuf stores as their 64-bit two's complement.
    uint64_t value = 0;
    if (wire_type == kVarint) {
        if (!reader.varint(value)) return false;
        if (values) values->push_back(int64_t(value));
        ++count;
        return true;
    }
    std::string_view packed;
    if (wire_type != kLengthDelimited || !reader.bytes(packed)) return false;
    WireReader inner(packed);
    while (!inner.at_end()) {
        if (!inner.varint(value)) return false;
        if (values) values->push_back(int64_t(value));
        ++count;
    }
    return true;
}

// The same for a repeated float field.
bool read_floats(WireReader& reader, uint32_t wire_type, size_t& count,
                 std::vector<float>& values) {
    float value = 0.f;
    if (wire_type == kFixed32) {
        if (!reader.fixed32(value)) return false;
        // `count` goes on past the limit while the values stop at 64, so a big weight tensor costs
        // no extra memory but is still counted in full.
        if (values.size() < kMaxKeptValues) values.push_back(value);
        ++count;
        return true;
    }
    // A packed block must divide evenly into 4-byte floats; 10 bytes are refused, and an empty
    // block is valid and adds nothing.
    std::string_view packed;
    if (wire_type != kLengthDelimited || !reader.bytes(packed) || packed.size() % 4 != 0)
        return false;
    WireReader inner(packed);
    while (!inner.at_end()) {
        if (!inner.fixed32(value)) return false;
        if (values.size() < kMaxKeptValues) values.push_back(value);
        ++count;
    }
    return true;
}

// Counts a repeated fixed-size field without its values.
bool count_fixed(WireReader& reader, uint32_t wire_type, uint32_t scalar_type, size_t size,
                 size_t& count) {
    // A single value has the scalar's own wire type. Otherwise the block must be packed: 24 bytes
    // at size 8 add 3 elements.
    if (wire_type == scalar_type) {
        ++count;
        return reader.skip(scalar_type);
    }
    std::string_view packed;
    if (wire_type != kLengthDelimited || !reader.bytes(packed) || packed.size() % size != 0)
        return false;
    count += packed.size() / size;
    return true;
}

// Gathers what the message holds without judging it; check_tensor must follow before the
// dimensions or the data are used. Fields may come in any order, so no case relies on another one
// having run. On false the tensor is left partly filled.
bool read_tensor(std::string_view bytes, TensorData& tensor) {
    WireReader reader(bytes);
    uint32_t field = 0, wire_type = 0;
    size_t dims_count = 0;
    // Collected apart from the tensor because one packed block can bring in far more values than
    // may be kept.
    std::vector<int64_t> int64s;
    while (!reader.at_end()) {
        if (!reader.next_field(field, wire_type)) return false;
        std::string_view text;
        uint64_t value = 0;
        bool ok = true;
        switch (field) {
            case kTensorDims:
                ok = read_varints(reader, wire_type, dims_count, &tensor.dims);
                break;
            case kTensorDataType:
                ok = wire_type == kVarint && reader.varint(value);
                tensor.data_type = int64_t(value);
                break;
            case kTensorFloatData:
                ok = read_floats(reader, wire_type, tensor.floats, tensor.float_values);
                break;
            case kTensorInt32Data:
                ok = read_varints(reader, wire_type, tensor.int32s);
                break;
            case kTensorInt64Data:
                // The limit is tested per field, not per value. With 64 values already counted the
                // next ones are only counted, but a first packed block of 1000 is collected whole
                // and then dropped after the loop.
                ok = read_varints(reader, wire_type, tensor.int64s,
                                  tensor.int64s < kMaxKeptValues ? &int64s : nullptr);
                break;
            case kTensorDoubleData:
                ok = count_fixed(reader, wire_type, kFixed64, 8, tensor.doubles);
                break;
            case kTensorUint64Data:
                ok = read_varints(reader, wire_type, tensor.uint64s);
                break;
            case kTensorStringData:
                ok = wire_type == kLengthDelimited && reader.bytes(text);
                ++tensor.strings;
                break;
            case kTensorName:
                ok = wire_type == kLengthDelimited && reader.bytes(text);
                tensor.name = std::string(text);
                break;
            case kTensorRawData:
                ok = wire_type == kLengthDelimited && reader.bytes(text);
                // Set even when the bytes are empty, since check_tensor asks whether the field is
                // present, not whether it holds something.
                tensor.has_raw = true;
                tensor.raw = text;
                break;
            case kTensorExternalData:
                // One entry is enough to mark the tensor, whatever the entry says.
                tensor.external = true;
                ok = reader.skip(wire_type);
                break;
            case kTensorDataLocation:
                ok = wire_type == kVarint && reader.varint(value);
                // The earlier mark is kept, so a location of 0 that comes after an external data
                // entry does not clear it.
                tensor.external = tensor.external || value != 0;
                break;
            default:
                ok = reader.skip(wire_type);
        }
        if (!ok) return false;
    }
    // Lists over the limit are dropped whole; int64s in the tensor still has their true count.
    if (int64s.size() <= kMaxKeptValues) tensor.int64_values = std::move(int64s);
    return true;
}

// Bytes per element in raw_data of the data types the check allows.
size_t raw_element_size(int64_t data_type) {
    // Float and int32 both take 4 bytes. check_tensor has refused other types by the time it calls
    // this.
    return data_type == kInt64Data ? 8 : 4;
}

// Elements stored in the typed field of `data_type`.
size_t typed_element_count(const TensorData& tensor) {
    // The default stands for int64 alone, because check_tensor refuses the remaining types before
    // it gets here.
    switch (tensor.data_type) {
        case kFloatData:
            return tensor.floats;
        case kInt32Data:
            return tensor.int32s;
        default:
            return tensor.int64s;
    }
}

// Multiplies without an overflow test, so it is meant for dimensions that check_tensor has
// accepted. No dimensions give 1, a scalar, and a zero dimension gives 0.
uint64_t element_count(const std::vector<int64_t>& dims) {
    uint64_t count = 1;
    for (int64_t dim : dims) count *= uint64_t(dim);
    return count;
}

// Returns an empty string when the tensor is acceptable, otherwise the problem. The tensor is not
// const because small raw data is unpacked into float_values or int64_values here, so that later
// checks need not care how a constant was stored.
std::string check_tensor(TensorData& tensor) {
    const std::string what = "tensor \"" + tensor.name + "\"";
    if (tensor.external) return what + " keeps its data in another file";
    if (tensor.data_type != kFloatData && tensor.data_type != kInt32Data &&
        tensor.data_type != kInt64Data) {
        return what + " is of data type " + std::to_string(tensor.data_type) +
               ", not float, int32 or int64";
    }
    uint64_t count = 1;
    for (int64_t dim : tensor.dims) {
        // Dividing the limit first avoids overflow in the product. For dimensions 2^30 and 2^11
        // the count is 2^30 after the first; the second allows 2^40 / 2^11 = 2^29, so the tensor
        // is refused. A zero dimension skips the division and makes the count 0.
        if (dim < 0 || (dim > 0 && count > kMaxElements / uint64_t(dim))) {
            return what + " has impossible dimensions";
        }
        count *= uint64_t(dim);
    }
    // The importer reads the typed field when it holds anything, whatever raw_data holds, so
    // the data must be in one field only.
    const size_t typed = tensor.floats + tensor.int32s + tensor.strings + tensor.int64s +
                         tensor.doubles + tensor.uint64s;
    // Without raw data the total must equal the count in the field that belongs to the type. A
    // float tensor with 3 floats and 1 int64 has a total of 4 against 3 and fails; one with its
    // numbers only in the int32 field has 0 on the right side and fails too.
    if ((tensor.has_raw && typed != 0) ||
        (!tensor.has_raw && typed != typed_element_count(tensor))) {
        return what + " stores its data in more than one field";
    }
    if (tensor.has_raw) {
        // Dimensions {2, 3} of float need exactly 6 * 4 = 24 bytes; longer data is refused as well
        // as shorter.
        if (tensor.raw.size() != count * raw_element_size(tensor.data_type)) {
            return what + " holds " + std::to_string(tensor.raw.size()) +
                   " bytes, its dimensions ask for " + std::to_string(count) + " elements";
        }
        // The size test above makes the copies below fill the resized vectors exactly. Int32
        // values are not unpacked, as no later check reads them.
        if (count == 0 || count > kMaxKeptValues) return std::string();
        if (tensor.data_type == kFloatData) {
            tensor.float_values.resize(size_t(count));
            std::memcpy(tensor.float_values.data(), tensor.raw.data(), tensor.raw.size());
        }
        if (tensor.data_type == kInt64Data) {
            tensor.int64_values.resize(size_t(count));
            std::memcpy(tensor.int64_values.data(), tensor.raw.data(), tensor.raw.size());
        }
        return std::string();
    }
    // A tensor without dimensions asks for one element, so an empty scalar fails here.
    if (typed_element_count(tensor) != count) {
        return what + " holds " + std::to_string(typed_element_count(tensor)) +
               " elements, its dimensions ask for " + std::to_string(count);
    }
    return std::string();
}

// One attribute: its declared type, the kind of value it carries and that value.
struct Attribute {
    std::string name;
    // What the attribute claims to be; read_attributes requires it to agree with the value
    // actually found, so one left undeclared is refused.
    int64_t type = kNone;
    int64_t carried = kNone;  // kOtherType as well when it carries two kinds of value
    int64_t i = 0;
    float f = 0.f;
    std::string s;
    std::vector<int64_t> ints;
    TensorData tensor;
};

// Translates the number of a value field into the type it stands for. Name, type and unknown
// fields give kNone and so do not count as values.
int64_t carried_type(uint32_t field) {
    switch (field) {
        case kAttributeFloat:
            return kFloat;
        case kAttributeInt:
            return kInt;
        case kAttributeString:
            return kString;
        case kAttributeTensor:
            return kTensor;
        case kAttributeInts:
            return kInts;
        // These need not be told apart, since no operator rule accepts them.
        case kAttributeGraph:
        case kAttributeFloats:
        case kAttributeStrings:
        case kAttributeTensors:
        case kAttributeGraphs:
        case kAttributeTypeProto:
        case kAttributeTypeProtos:
        case kAttributeSparseTensor:
        case kAttributeSparseTensors:
            return kOtherType;
        default:
            return kNone;
    }
}

// What each operator may carry: the attributes OpenCV's importer reads for it.
struct AttributeRule {
    const char* name;
    int64_t type;
    // check_window and read_node fetch attributes with at(), which relies on this being true for
    // kernel_shape and for the value of a Constant.
    bool required;
};

struct OperatorRule {
    const char* op_type;
    // Both bounds are inclusive. Inputs below the minimum must also have a name, with the one
    // exception for Resize in read_node.
    size_t min_inputs, max_inputs;
    std::vector<AttributeRule> attributes;
};

// The operators of the project's networks (opset 11) and of its hand-built test networks.
const std::vector<OperatorRule>& operator_rules() {
    // Built on first use and kept for the rest of the program, so the pointers from find_rule stay
    // valid. An operator or attribute missing from the table is refused; adding one here may also
    // call for a branch in check_values.
    static const std::vector<OperatorRule> rules = {
        {"Conv",
         2,
         3,
         {{"kernel_shape", kInts, true},
          {"strides", kInts, false},
          {"pads", kInts, false},
          {"dilations", kInts, false},
          {"group", kInt, false},
          {"auto_pad", kString, false}}},
        {"AveragePool",
         1,
         1,
         {{"kernel_shape", kInts, true},
          {"strides", kInts, false},
          {"pads", kInts, false},
          {"ceil_mode", kInt, false},
          {"count_include_pad", kInt, false},
          {"auto_pad", kString, false}}},
        {"GlobalAveragePool", 1, 1, {}},
        {"Relu", 1, 1, {}},
        {"Sigmoid", 1, 1, {}},
        {"Add", 2, 2, {}},
        {"Mul", 2, 2, {}},
        {"Concat", 1, 64, {{"axis", kInt, true}}},
        {"Softmax", 1, 1, {{"axis", kInt, false}}},
        {"Flatten", 1, 1, {{"axis", kInt, false}}},
        {"Transpose", 1, 1, {{"perm", kInts, false}}},
        {"Reshape", 2, 2, {}},
        {"Resize",
         2,
         4,
         {{"mode", kString, false},
          {"coordinate_transformation_mode", kString, false},
          {"nearest_mode", kString, false},
          {"cubic_coeff_a", kFloat, false},
          {"exclude_outside", kInt, false},
          {"extrapolation_value", kFloat, false}}},
        {"Gemm",
         2,
         3,
         {{"alpha", kFloat, false},
          {"beta", kFloat, false},
          {"transA", kInt, false},
          {"transB", kInt, false}}},
        {"Constant", 0, 0, {{"value", kTensor, true}}},
    };
    return rules;
}

// Null means that the operator is not in the table. The comparison is exact, so case matters.
const OperatorRule* find_rule(const std::string& op_type) {
    for (const OperatorRule& rule : operator_rules())
        if (op_type == rule.op_type) return &rule;
    return nullptr;
}

bool one_of(const std::string& value, std::initializer_list<const char*> allowed) {
    for (const char* candidate : allowed)
        if (value == candidate) return true;
    return false;
}

// Walks one graph level: names defined so far, and the first problem found.
class GraphCheck {
public:
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // The names collected here stay in the members, so a second graph needs a GraphCheck of its
    // own.
    void read_graph(std::string_view bytes) {
        // Inputs and initializers may appear after the nodes in the byte stream, so collect
        // the names they define first, then walk the nodes in order.
        std::vector<std::string_view> nodes, outputs;
        WireReader reader(bytes);
        uint32_t field = 0, wire_type = 0;
        while (ok() && !reader.at_end()) {
            std::string_view message;
            if (!reader.next_field(field, wire_type)) return fail("the graph is damaged");
            const bool is_message = field == kGraphNode || field == kGraphInitializer ||
                                    field == kGraphInput || field == kGraphOutput ||
                                    field == kGraphSparseInitializer;
            if (!is_message) {
                // No return is needed after fail here: the loop condition sees the error and ends
                // the walk.
                if (!reader.skip(wire_type)) fail("the graph is damaged");
                continue;
            }
            if (wire_type != kLengthDelimited || !reader.bytes(message)) {
                return fail("the graph is damaged");
            }
            if (field == kGraphNode) nodes.push_back(message);
            // Initializers and inputs are handled at once because they depend on no node, while
            // nodes and outputs are held back as views.
            if (field == kGraphInitializer) read_initializer(message);
            if (field == kGraphInput) read_input(message);
            if (field == kGraphOutput) outputs.push_back(message);
            if (field == kGraphSparseInitializer) fail("the graph has a sparse initializer");
        }
        // Stream order matters: a node may read only names defined before it, which also rules out
        // cycles.
        for (std::string_view node : nodes) {
            if (!ok()) return;
            read_node(node);
        }
        if (ok() && nodes.empty()) fail("the graph has no nodes");
        // Has to come after the nodes, because read_output looks for the name among their outputs.
        for (std::string_view output : outputs) {
            if (!ok()) return;
            read_output(output);
        }
        if (ok() && outputs.empty()) fail("the graph has no outputs");
    }

private:
    void fail(const std::string& error) {
        // Later failures never replace the first one, so a check may carry on after calling fail
        // without spoiling the message.
        if (error_.empty()) error_ = error;
    }

    void read_initializer(std::string_view bytes) {
        TensorData tensor;
        if (!read_tensor(bytes, tensor)) return fail("an initializer is damaged");
        if (tensor.name.empty()) return fail("an initializer has no name");
        const std::string problem = check_tensor(tensor);
        if (!problem.empty()) return fail(problem);
        // Looks in constants_ rather than defined_, because a graph input of the same name may
        // already have been read and that is allowed.
        if (constants_.count(tensor.name) != 0) {
            return fail("initializer \"" + tensor.name + "\" is defined twice");
        }
        defined_.insert(tensor.name);
        // The key is looked up while the name is still intact; the tensor is emptied only by the
        // assignment itself.
        constants_[tensor.name] = std::move(tensor);
    }

    // Reads the name alone and skips the type and shape. A message without a name leaves `name`
    // empty, which the callers report.
    bool read_value_info_name(std::string_view bytes, std::string& name) {
        WireReader reader(bytes);
        uint32_t field = 0, wire_type = 0;
        while (!reader.at_end()) {
            std::string_view text;
            if (!reader.next_field(field, wire_type)) return false;
            if (field == kValueInfoName && wire_type == kLengthDelimited) {
                if (!reader.bytes(text)) return false;
                name = std::string(text);
            } else if (!reader.skip(wire_type)) {
                return false;
            }
        }
        return true;
    }

    // A graph input may repeat an initializer (older exporters list them); it then stays one.
    void read_input(std::string_view bytes) {
        std::string name;
        if (!read_value_info_name(bytes, name)) return fail("a graph input is damaged");
        if (name.empty()) return fail("a graph input has no name");
        // inputs_ exists for this test. A name already in defined_ would not prove a repeated
        // input, as it may come from an initializer.
        if (!inputs_.insert(name).second) {
            return fail("graph input \"" + name + "\" is listed twice");
        }
        defined_.insert(name);
    }

    void read_output(std::string_view bytes) {
        std::string name;
        if (!read_value_info_name(bytes, name)) return fail("a graph output is damaged");
        if (name.empty()) return fail("a graph output has no name");
        if (!outputs_.insert(name).second) {
            return fail("graph output \"" + name + "\" is listed twice");
        }
        // An output that merely passes on a graph input or an initializer is refused as well,
        // since those names are not in node_outputs_.
        if (node_outputs_.count(name) == 0) {
            return fail("graph output \"" + name + "\" is not the output of a node");
        }
    }

    void read_attribute(std::string_view bytes, const std::string& node, Attribute& attribute) {
        WireReader reader(bytes);
        uint32_t field = 0, wire_type = 0;
        while (ok() && !reader.at_end()) {
            std::string_view text;
            uint64_t value = 0;
            if (!reader.next_field(field, wire_type)) {
                return fail(node + " has a damaged attribute");
            }
            const int64_t carried = carried_type(field);
            if (carried != kNone) {
                // A second field of the same kind changes nothing, as unpacked ints come one field
                // per number. An int followed by a float turns kInt into kOtherType, and that
                // sticks: whatever follows either differs from it or equals it.
                attribute.carried = attribute.carried != kNone && attribute.carried != carried
                                        ? kOtherType
                                        : carried;
            }
            bool read = true;
            size_t count = 0;
            switch (field) {
                case kAttributeName:
                    read = wire_type == kLengthDelimited && reader.bytes(text);
                    attribute.name = std::string(text);
                    break;
                case kAttributeType:
                    read = wire_type == kVarint && reader.varint(value);
                    attribute.type = int64_t(value);
                    break;
                case kAttributeInt:
                    read = wire_type == kVarint && reader.varint(value);
                    attribute.i = int64_t(value);
                    break;
                case kAttributeFloat:
                    read = wire_type == kFixed32 && reader.fixed32(attribute.f);
                    break;
                case kAttributeString:
                    read = wire_type == kLengthDelimited && reader.bytes(text);
                    attribute.s = std::string(text);
                    break;
                case kAttributeInts:
                    // The count is needed by read_varints but not here; the vector knows its own
                    // size.
                    read = read_varints(reader, wire_type, count, &attribute.ints);
                    break;
                case kAttributeTensor: {
                    read = wire_type == kLengthDelimited && reader.bytes(text) &&
                           read_tensor(text, attribute.tensor);
                    // Leaves the switch before check_tensor sees a half-read tensor; the common
                    // test below it reports the damage.
                    if (!read) break;
                    const std::string problem = check_tensor(attribute.tensor);
                    if (!problem.empty()) return fail(node + ": " + problem);
                    break;
                }
                default:
                    read = reader.skip(wire_type);
            }
            if (!read) return fail(node + " has a damaged attribute");
        }
    }

    // The attributes of a node, checked against its operator's rule.
    void read_attributes(const std::vector<std::string_view>& messages, const OperatorRule& rule,
                         const std::string& node, std::map<std::string, Attribute>& attributes) {
        for (std::string_view message : messages) {
            Attribute attribute;
            read_attribute(message, node, attribute);
            if (!ok()) return;
            const std::string what = node + " attribute \"" + attribute.name + "\"";
            const AttributeRule* known = nullptr;
            for (const AttributeRule& candidate : rule.attributes)
                if (attribute.name == candidate.name) known = &candidate;
            if (!known) return fail(node + " has an unknown attribute \"" + attribute.name + "\"");
            // Declared type and found value must both match the rule. An axis declared as INT but
            // carrying a float gives kInt and kFloat and fails. An INTS attribute with no value
            // field at all carries kNone and fails too.
            if (attribute.type != known->type || attribute.carried != known->type) {
                return fail(what + " is not of its type");
            }
            // `what` was built before the move, so the message can still name the attribute.
            if (!attributes.emplace(attribute.name, std::move(attribute)).second) {
                return fail(what + " is given twice");
            }
        }
        // Must wait until the attributes have all been read, since they may come in any order.
        for (const AttributeRule& candidate : rule.attributes) {
            if (candidate.required && attributes.count(candidate.name) == 0) {
                return fail(node + " lacks its attribute \"" + candidate.name + "\"");
            }
        }
    }

    // Null means the value is not known before the network runs: the name belongs to a graph
    // input, to the output of a computing node, or is empty.
    const TensorData* constant(const std::string& name) const {
        const auto found = constants_.find(name);
        return found == constants_.end() ? nullptr : &found->second;
    }

    // Both bounds are inclusive, and a missing axis passes. The type was settled by
    // read_attributes, so `i` is the number the model gave.
    void check_axis(const std::map<std::string, Attribute>& attributes, const std::string& node,
                    int64_t lowest, int64_t highest) {
        const auto axis = attributes.find("axis");
        if (axis != attributes.end() && (axis->second.i < lowest || axis->second.i > highest)) {
            fail(node + " attribute \"axis\" is out of range");
        }
    }

    // An absent flag passes, which lets callers ask for flags that their operator does not have.
    void check_flag(const std::map<std::string, Attribute>& attributes, const char* name,
                    const std::string& node) {
        const auto flag = attributes.find(name);
        if (flag != attributes.end() && flag->second.i != 0 && flag->second.i != 1) {
            fail(node + " attribute \"" + name + "\" is neither 0 nor 1");
        }
    }

    // Conv and AveragePool: one entry per spatial axis, pads at most what the window covers.
    void check_window(const std::map<std::string, Attribute>& attributes, const std::string& node,
                      bool convolution, const std::vector<std::string>& inputs) {
        // at() finds the entry because the rules of both operators require it and read_attributes
        // has already run.
        const std::vector<int64_t>& kernel = attributes.at("kernel_shape").ints;
        const size_t axes = kernel.size();
        if (axes < 1 || axes > 3)
            return fail(node + " has a kernel of " + std::to_string(axes) + " axes");
        for (int64_t size : kernel)
            if (size < 1 || size > 255) return fail(node + " has a kernel size out of range");
        // AveragePool has no dilations in its rule, so the default of 1 stays in force for it.
        std::vector<int64_t> dilations(axes, 1);
        // Checks an optional list for its exact length and range. An absent list returns true and
        // leaves `values` at its default; false means that fail has been called and the caller
        // must stop.
        const auto list = [&](const char* name, size_t count, int64_t lowest, int64_t highest,
                              std::vector<int64_t>* values) {
            const auto found = attributes.find(name);
            if (found == attributes.end()) return true;
            const std::vector<int64_t>& given = found->second.ints;
            bool in_range = given.size() == count;
            for (int64_t value : given) in_range = in_range && value >= lowest && value <= highest;
            if (!in_range) fail(node + " attribute \"" + name + "\" is out of range");
            if (in_range && values) *values = given;
            return in_range;
        };
        if (!list("strides", axes, 1, 64, nullptr) || !list("dilations", axes, 1, 64, &dilations))
            return;
        // ONNX lists the pads at the start of the axes first, then those at the end: for two axes
        // {top, left, bottom, right}. Hence twice as many entries as axes, and index i belongs to
        // axis i % axes.
        std::vector<int64_t> pads(2 * axes, 0);
        if (!list("pads", 2 * axes, 0, 255 * 64, &pads)) return;
        for (size_t i = 0; i < 2 * axes; ++i) {
            // A kernel of 3 with dilation 2 allows pads up to (3 - 1) * 2 = 4 on a side; 5 would
            // let a window lie wholly in the padding.
            if (pads[i] > (kernel[i % axes] - 1) * dilations[i % axes]) {
                return fail(node + " pads beyond its kernel");
            }
        }
        const auto auto_pad = attributes.find("auto_pad");
        if (auto_pad != attributes.end()) {
            if (!one_of(auto_pad->second.s, {"NOTSET", "VALID", "SAME_UPPER", "SAME_LOWER"}))
                return fail(node + " attribute \"auto_pad\" is out of range");
            // The presence of pads is enough for a conflict, even when they are all zero.
            if (auto_pad->second.s != "NOTSET" && attributes.count("pads") != 0)
                return fail(node + " has both pads and an automatic padding");
        }
        check_flag(attributes, "ceil_mode", node);
        check_flag(attributes, "count_include_pad", node);
        if (!convolution) return;

        int64_t group = 1;
        const auto found = attributes.find("group");
        if (found != attributes.end()) group = found->second.i;
        if (group < 1 || group > 65536) return fail(node + " attribute \"group\" is out of range");
        // The index is valid because Conv needs at least two inputs, and read_node has checked
        // that the second has a name.
        const TensorData* weights = constant(inputs[1]);
        if (!weights || weights->data_type != kFloatData) {
            return fail(node + " has weights that are not a float constant");
        }
        const std::vector<int64_t>& dims = weights->dims;
        // Weights are laid out as outputs, inputs per group, then the kernel. With kernel {3, 3}
        // and 32 groups, {32, 1, 3, 3} fits, while {48, 1, 3, 3} leaves 48 % 32 = 16 and does not.
        // The length is tested first so that the indexing is valid, and the range test on `group`
        // rules out a division by zero.
        bool fits = dims.size() == axes + 2 && dims[0] > 0 && dims[1] > 0 && dims[0] % group == 0;
        for (size_t i = 0; fits && i < axes; ++i) fits = dims[i + 2] == kernel[i];
        if (!fits) return fail(node + " has weights that do not fit its kernel and groups");
        // The bias may be left out by giving fewer inputs or an empty name. Otherwise it needs one
        // value per output channel of the weights.
        if (inputs.size() > 2 && !inputs[2].empty()) {
            const TensorData* bias = constant(inputs[2]);
            if (!bias || bias->data_type != kFloatData || bias->dims.size() != 1 ||
                bias->dims[0] != dims[0]) {
                return fail(node + " has a bias that does not fit its weights");
            }
        }
    }

    void check_reshape(const std::vector<std::string>& inputs, const std::string& node) {
        const TensorData* shape = constant(inputs[1]);
        // The order protects the indexing: dims[0] is read only once there is exactly one
        // dimension. The last test makes sure the values were kept, as the loop below relies on
        // them.
        if (!shape || shape->data_type != kInt64Data || shape->dims.size() != 1 ||
            shape->dims[0] < 1 || shape->dims[0] > 6 ||
            shape->int64_values.size() != size_t(shape->dims[0])) {
            return fail(node + " has a shape that is not a constant list of up to 6 int64");
        }
        int unknown = 0;
        // {1, -1} passes with one dimension to be worked out, {-1, -1} does not. Zero is let
        // through; in ONNX it copies the input's dimension.
        for (int64_t dim : shape->int64_values) {
            if (dim < -1) return fail(node + " has a negative dimension in its shape");
            unknown += dim == -1;
        }
        if (unknown > 1) return fail(node + " has more than one unknown dimension");
    }

    void check_resize(const std::map<std::string, Attribute>& attributes,
                      const std::vector<std::string>& inputs, const std::string& node) {
        const auto text = [&](const char* name, std::initializer_list<const char*> allowed) {
            const auto found = attributes.find(name);
            if (found != attributes.end() && !one_of(found->second.s, allowed)) {
                fail(node + " attribute \"" + name + "\" is out of range");
            }
        };
        text("mode", {"nearest", "linear"});
        text("coordinate_transformation_mode", {"half_pixel", "pytorch_half_pixel", "align_corners",
                                                "asymmetric", "tf_half_pixel_for_nn"});
        text("nearest_mode", {"round_prefer_floor", "round_prefer_ceil", "floor", "ceil"});
        check_flag(attributes, "exclude_outside", node);
        // The lambda can only record an error, not leave this function, so the result is tested
        // here.
        if (!ok()) return;
        // Resize takes its inputs as data, region, scales, sizes. An empty or missing name gives
        // null.
        const TensorData* scales = inputs.size() > 2 ? constant(inputs[2]) : nullptr;
        const TensorData* sizes = inputs.size() > 3 ? constant(inputs[3]) : nullptr;
        // A constant with dimension 0 is how a model leaves the scales out while giving sizes; it
        // has no elements and falls through to the sizes. When real scales are present the sizes
        // are not looked at.
        const bool scales_given = scales && element_count(scales->dims) > 0;
        if (scales_given) {
            if (scales->data_type != kFloatData || scales->float_values.size() != 4) {
                return fail(node + " has scales that are not 4 floats");
            }
            for (float scale : scales->float_values) {
                // The finite test is needed for NaN, which compares false with both bounds and
                // would pass them.
                if (!std::isfinite(scale) || scale <= 0.f || scale > 64.f) {
                    return fail(node + " has a scale out of range");
                }
            }
            return;
        }
        if (!sizes || sizes->data_type != kInt64Data || sizes->int64_values.size() != 4) {
            return fail(node + " has neither constant scales nor constant sizes");
        }
        for (int64_t size : sizes->int64_values) {
            if (size < 1 || size > 65536) return fail(node + " has a size out of range");
        }
    }

    void check_transpose(const std::map<std::string, Attribute>& attributes,
                         const std::string& node) {
        const auto perm = attributes.find("perm");
        if (perm == attributes.end()) return;
        const std::vector<int64_t>& axes = perm->second.ints;
        // n distinct numbers between 0 and n - 1 form a permutation. {0, 2, 3, 1} passes; {0, 1,
        // 1} leaves two numbers in the set against three in the list. Without perm ONNX reverses
        // the axes, so its absence is fine.
        std::set<int64_t> seen(axes.begin(), axes.end());
        bool valid = !axes.empty() && axes.size() <= 6 && seen.size() == axes.size();
        for (int64_t axis : axes) valid = valid && axis >= 0 && axis < int64_t(axes.size());
        if (!valid) fail(node + " attribute \"perm\" is not a permutation");
    }

    void check_values(const std::string& op_type,
                      const std::map<std::string, Attribute>& attributes,
                      const std::vector<std::string>& inputs, const std::string& node) {
        // Runs after the attribute types and the number of inputs are settled, which the helpers
        // rely on for at() and inputs[1]. Operators without a branch here need nothing beyond
        // their rule.
        if (op_type == "Conv" || op_type == "AveragePool") {
            check_window(attributes, node, op_type == "Conv", inputs);
        } else if (op_type == "Concat" || op_type == "Softmax") {
            check_axis(attributes, node, -4, 3);
        } else if (op_type == "Flatten") {
            // Flatten may also split after the last axis, so 4 is allowed here, where Concat and
            // Softmax on up to four axes stop at 3.
            check_axis(attributes, node, -4, 4);
        } else if (op_type == "Transpose") {
            check_transpose(attributes, node);
        } else if (op_type == "Reshape") {
            check_reshape(inputs, node);
        } else if (op_type == "Resize") {
            check_resize(attributes, inputs, node);
        } else if (op_type == "Gemm") {
            check_flag(attributes, "transA", node);
            check_flag(attributes, "transB", node);
            for (const char* name : {"alpha", "beta"}) {
                const auto found = attributes.find(name);
                if (found != attributes.end() && !std::isfinite(found->second.f))
                    fail(node + " attribute \"" + name + "\" is not finite");
            }
            const TensorData* weights = constant(inputs[1]);
            if (!weights || weights->data_type != kFloatData || weights->dims.size() != 2) {
                fail(node + " has weights that are not a 2-D float constant");
            }
        }
    }

    void read_node(std::string_view bytes) {
        std::vector<std::string> inputs, outputs;
        std::vector<std::string_view> attribute_messages;
        std::string op_type, domain;
        WireReader reader(bytes);
        uint32_t field = 0, wire_type = 0;
        while (ok() && !reader.at_end()) {
            std::string_view text;
            if (!reader.next_field(field, wire_type)) return fail("a node is damaged");
            const bool known = field == kNodeInput || field == kNodeOutput ||
                               field == kNodeOpType || field == kNodeAttribute ||
                               field == kNodeDomain;
            if (!known) {
                if (!reader.skip(wire_type)) return fail("a node is damaged");
                continue;
            }
            if (wire_type != kLengthDelimited || !reader.bytes(text)) {
                return fail("a node is damaged");
            }
            // Empty names are kept, because the position of an input decides its meaning.
            if (field == kNodeInput) inputs.emplace_back(text);
            if (field == kNodeOutput) outputs.emplace_back(text);
            if (field == kNodeOpType) op_type = std::string(text);
            if (field == kNodeAttribute) attribute_messages.push_back(text);
            if (field == kNodeDomain) domain = std::string(text);
        }
        if (op_type.empty()) return fail("a node has no operator");
        if (outputs.empty() || outputs.front().empty()) {
            return fail("a " + op_type + " node has no output");
        }
        const std::string node = "node \"" + outputs.front() + "\" (" + op_type + ")";
        // An empty domain and "ai.onnx" both mean the standard operator set. With another domain
        // the same operator name could mean something else, so it gets no rule.
        const OperatorRule* rule =
            domain.empty() || domain == "ai.onnx" ? find_rule(op_type) : nullptr;
        if (!rule) return fail(node + " is not an operator the engine runs");
        if (outputs.size() != 1) return fail(node + " has more than one output");
        if (inputs.size() < rule->min_inputs || inputs.size() > rule->max_inputs) {
            return fail(node + " has " + std::to_string(inputs.size()) + " inputs");
        }
        for (size_t i = 0; i < inputs.size(); ++i) {
            // An empty name marks an optional input left out; Resize's region is one.
            const bool optional = i >= rule->min_inputs || (op_type == "Resize" && i == 1);
            if (inputs[i].empty() && !optional) return fail(node + " lacks an input");
            // The node's own output is added to defined_ only at the end, so a node that reads
            // itself fails here.
            if (!inputs[i].empty() && defined_.count(inputs[i]) == 0) {
                return fail(node + " reads \"" + inputs[i] +
                            "\", which is defined nowhere before it");
            }
        }
        std::map<std::string, Attribute> attributes;
        // Must come before check_values, which assumes known attributes of the right type.
        read_attributes(attribute_messages, *rule, node, attributes);
        if (!ok()) return;
        check_values(op_type, attributes, inputs, node);
        if (!ok()) return;
        // Covers inputs and initializers as well as earlier nodes, so a node cannot take over the
        // name of a constant that other checks rely on.
        if (defined_.count(outputs.front()) != 0) {
            return fail(node + " defines \"" + outputs.front() + "\" a second time");
        }
        defined_.insert(outputs.front());
        node_outputs_.insert(outputs.front());
        // Makes the tensor available to later nodes just as an initializer is, for example as the
        // shape of a Reshape.
        if (op_type == "Constant") constants_[outputs.front()] = attributes.at("value").tensor;
    }

    // defined_ contains the names from inputs_ and node_outputs_ as well as the initializers;
    // outputs_ only serves to find repeated graph outputs.
    std::set<std::string> defined_, inputs_, outputs_, node_outputs_;
    std::map<std::string, TensorData> constants_;  // initializers and Constant outputs
    // Empty means that no problem was found, so a message passed to fail must not be empty.
    std::string error_;
};

}  // namespace

bool check_onnx_structure(const std::string& bytes, std::string& error) {
    WireReader reader(bytes);
    uint32_t field = 0, wire_type = 0;
    std::string_view graph;
    int graphs = 0;
    while (!reader.at_end()) {
        if (!reader.next_field(field, wire_type)) {
            error = "the model is damaged";
            return false;
        }
        if (field == kModelGraph && wire_type == kLengthDelimited) {
            if (!reader.bytes(graph)) {
                error = "the model is damaged";
                return false;
            }
            // Counted rather than stopped at the first, because a protobuf parser would merge a
            // second graph into the first and load something other than what was checked here.
            ++graphs;
        } else if (!reader.skip(wire_type)) {
            error = "the model is damaged";
            return false;
        }
    }
    if (graphs != 1) {
        error = graphs == 0 ? "the model has no graph" : "the model has more than one graph";
        return false;
    }
    GraphCheck check;
    check.read_graph(graph);
    // On success this clears whatever text the caller had in `error`.
    error = check.error();
    return check.ok();
}

}  // namespace vesk
