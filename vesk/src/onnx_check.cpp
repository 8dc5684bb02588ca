#include "onnx_check.h"

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

namespace vesk {
namespace {

// Field numbers of onnx.proto that the check reads.
enum ModelField : uint32_t { kModelGraph = 7 };
enum GraphField : uint32_t {
    kGraphNode = 1,
    kGraphInitializer = 5,
    kGraphInput = 11,
    kGraphSparseInitializer = 15,
};
enum NodeField : uint32_t { kNodeInput = 1, kNodeOutput = 2, kNodeOpType = 4, kNodeAttribute = 5 };
enum AttributeField : uint32_t { kAttributeTensor = 5, kAttributeTensors = 10 };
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
enum SparseTensorField : uint32_t { kSparseValues = 1 };
enum ValueInfoField : uint32_t { kValueInfoName = 1 };

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

constexpr uint64_t kMaxElements = uint64_t(1) << 40;

// Reads protobuf wire format; every read is bounds-checked and a failure sticks.
class WireReader {
public:
    explicit WireReader(std::string_view bytes) : rest_(bytes) {}

    bool at_end() const { return rest_.empty(); }

    bool next_field(uint32_t& field, uint32_t& wire_type) {
        uint64_t key = 0;
        if (!varint(key) || (key >> 3) == 0 || (key >> 3) > UINT32_MAX) return false;
        field = uint32_t(key >> 3);
        wire_type = uint32_t(key & 7);
        return true;
    }

    bool varint(uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (rest_.empty()) return false;
            const auto byte = static_cast<unsigned char>(rest_.front());
            rest_.remove_prefix(1);
            value |= uint64_t(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return true;
        }
        return false;
    }

    bool bytes(std::string_view& value) {
        uint64_t length = 0;
        if (!varint(length) || length > rest_.size()) return false;
        value = rest_.substr(0, size_t(length));
        rest_.remove_prefix(size_t(length));
        return true;
    }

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
        if (count > rest_.size()) return false;
        rest_.remove_prefix(count);
        return true;
    }

    std::string_view rest_;
};

size_t varint_count(std::string_view packed, bool& ok) {
    WireReader reader(packed);
    size_t count = 0;
    uint64_t ignored = 0;
    while (!reader.at_end()) {
        if (!reader.varint(ignored)) {
            ok = false;
            return 0;
        }
        ++count;
    }
    return count;
}

// Element counts found in each storage field of a tensor.
struct TensorData {
    std::string name;
    std::vector<int64_t> dims;
    int64_t data_type = 0;
    size_t floats = 0, int32s = 0, strings = 0, int64s = 0, doubles = 0, uint64s = 0;
    bool has_raw = false;
    size_t raw_bytes = 0;
    bool external = false;
};

// Adds the values of a repeated numeric field, packed or not, to `count`.
bool count_values(WireReader& reader, uint32_t wire_type, uint32_t scalar_type, size_t fixed_size,
                  size_t& count, std::vector<int64_t>* values = nullptr) {
    if (wire_type == scalar_type) {
        uint64_t value = 0;
        if (scalar_type == kVarint) {
            if (!reader.varint(value)) return false;
        } else if (!reader.skip(scalar_type)) {
            return false;
        }
        if (values) values->push_back(int64_t(value));
        ++count;
        return true;
    }
    if (wire_type != kLengthDelimited) return false;
    std::string_view packed;
    if (!reader.bytes(packed)) return false;
    if (scalar_type != kVarint) {
        if (packed.size() % fixed_size != 0) return false;
        count += packed.size() / fixed_size;
        return true;
    }
    bool ok = true;
    if (values) {
        WireReader inner(packed);
        uint64_t value = 0;
        while (!inner.at_end()) {
            if (!inner.varint(value)) return false;
            values->push_back(int64_t(value));
        }
    }
    count += varint_count(packed, ok);
    return ok;
}

bool read_tensor(std::string_view bytes, TensorData& tensor) {
    WireReader reader(bytes);
    uint32_t field = 0, wire_type = 0;
    size_t dims_count = 0;
    while (!reader.at_end()) {
        if (!reader.next_field(field, wire_type)) return false;
        std::string_view text;
        uint64_t value = 0;
        bool ok = true;
        switch (field) {
            case kTensorDims:
                ok = count_values(reader, wire_type, kVarint, 0, dims_count, &tensor.dims);
                break;
            case kTensorDataType:
                ok = wire_type == kVarint && reader.varint(value);
                tensor.data_type = int64_t(value);
                break;
            case kTensorFloatData:
                ok = count_values(reader, wire_type, kFixed32, 4, tensor.floats);
                break;
            case kTensorInt32Data:
                ok = count_values(reader, wire_type, kVarint, 0, tensor.int32s);
                break;
            case kTensorInt64Data:
                ok = count_values(reader, wire_type, kVarint, 0, tensor.int64s);
                break;
            case kTensorDoubleData:
                ok = count_values(reader, wire_type, kFixed64, 8, tensor.doubles);
                break;
            case kTensorUint64Data:
                ok = count_values(reader, wire_type, kVarint, 0, tensor.uint64s);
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
                tensor.has_raw = true;
                tensor.raw_bytes = text.size();
                break;
            case kTensorExternalData:
                tensor.external = true;
                ok = reader.skip(wire_type);
                break;
            case kTensorDataLocation:
                ok = wire_type == kVarint && reader.varint(value);
                tensor.external = tensor.external || value != 0;
                break;
            default:
                ok = reader.skip(wire_type);
        }
        if (!ok) return false;
    }
    return true;
}

// Bytes per element in raw_data, 0 for types without a fixed size.
size_t raw_element_size(int64_t data_type) {
    switch (data_type) {
        case 2:
        case 3:
        case 9:
            return 1;  // uint8, int8, bool
        case 4:
        case 5:
        case 10:
        case 16:
            return 2;  // uint16, int16, float16, bfloat16
        case 1:
        case 6:
        case 12:
            return 4;  // float, int32, uint32
        case 7:
        case 11:
        case 13:
        case 14:
            return 8;  // int64, double, uint64, complex64
        case 15:
            return 16;  // complex128
        default:
            return 0;
    }
}

// Elements stored in the typed field that holds `data_type`.
size_t typed_element_count(const TensorData& tensor) {
    switch (tensor.data_type) {
        case 1:
            return tensor.floats;
        case 14:
            return tensor.floats / 2;
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 9:
        case 10:
        case 16:
            return tensor.int32s;
        case 7:
            return tensor.int64s;
        case 8:
            return tensor.strings;
        case 11:
            return tensor.doubles;
        case 15:
            return tensor.doubles / 2;
        case 12:
        case 13:
            return tensor.uint64s;
        default:
            return 0;
    }
}

std::string check_tensor(const TensorData& tensor) {
    const std::string what = "tensor \"" + tensor.name + "\"";
    if (tensor.external) return what + " keeps its data in another file";
    uint64_t count = 1;
    for (int64_t dim : tensor.dims) {
        if (dim < 0 || (dim > 0 && count > kMaxElements / uint64_t(dim))) {
            return what + " has impossible dimensions";
        }
        count *= uint64_t(dim);
    }
    if (tensor.has_raw) {
        const size_t size = raw_element_size(tensor.data_type);
        if (size == 0 || tensor.raw_bytes != count * size) {
            return what + " holds " + std::to_string(tensor.raw_bytes) +
                   " bytes, its dimensions ask for " + std::to_string(count) + " elements";
        }
        return std::string();
    }
    if (typed_element_count(tensor) != count) {
        return what + " holds " + std::to_string(typed_element_count(tensor)) +
               " elements, its dimensions ask for " + std::to_string(count);
    }
    return std::string();
}

// Walks one graph level: names defined so far, and the first problem found.
class GraphCheck {
public:
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    void read_graph(std::string_view bytes) {
        // Inputs and initializers may appear after the nodes in the byte stream, so collect
        // the names they define first, then walk the nodes in order.
        std::vector<std::string_view> nodes;
        WireReader reader(bytes);
        uint32_t field = 0, wire_type = 0;
        while (ok() && !reader.at_end()) {
            std::string_view message;
            if (!reader.next_field(field, wire_type)) return fail("the graph is damaged");
            const bool is_message = field == kGraphNode || field == kGraphInitializer ||
                                    field == kGraphInput || field == kGraphSparseInitializer;
            if (!is_message) {
                if (!reader.skip(wire_type)) fail("the graph is damaged");
                continue;
            }
            if (wire_type != kLengthDelimited || !reader.bytes(message)) {
                return fail("the graph is damaged");
            }
            if (field == kGraphNode) nodes.push_back(message);
            if (field == kGraphInitializer) read_initializer(message);
            if (field == kGraphInput) read_value_info(message);
            if (field == kGraphSparseInitializer) read_sparse_initializer(message);
        }
        for (std::string_view node : nodes) {
            if (!ok()) return;
            read_node(node);
        }
        if (ok() && nodes.empty()) fail("the graph has no nodes");
    }

private:
    void fail(const std::string& error) {
        if (error_.empty()) error_ = error;
    }

    void define(std::string name) { defined_.insert(std::move(name)); }

    void read_initializer(std::string_view bytes) {
        TensorData tensor;
        if (!read_tensor(bytes, tensor)) return fail("an initializer is damaged");
        if (tensor.name.empty()) return fail("an initializer has no name");
        const std::string problem = check_tensor(tensor);
        if (!problem.empty()) return fail(problem);
        define(tensor.name);
    }

    void read_sparse_initializer(std::string_view bytes) {
        WireReader reader(bytes);
        uint32_t field = 0, wire_type = 0;
        while (ok() && !reader.at_end()) {
            std::string_view values;
            if (!reader.next_field(field, wire_type))
                return fail("a sparse initializer is damaged");
            if (field == kSparseValues && wire_type == kLengthDelimited) {
                if (!reader.bytes(values)) return fail("a sparse initializer is damaged");
                TensorData tensor;
                if (!read_tensor(values, tensor)) return fail("a sparse initializer is damaged");
                define(tensor.name);
            } else if (!reader.skip(wire_type)) {
                return fail("a sparse initializer is damaged");
            }
        }
    }

    void read_value_info(std::string_view bytes) {
        WireReader reader(bytes);
        uint32_t field = 0, wire_type = 0;
        while (ok() && !reader.at_end()) {
            std::string_view name;
            if (!reader.next_field(field, wire_type)) return fail("a graph input is damaged");
            if (field == kValueInfoName && wire_type == kLengthDelimited) {
                if (!reader.bytes(name)) return fail("a graph input is damaged");
                define(std::string(name));
            } else if (!reader.skip(wire_type)) {
                return fail("a graph input is damaged");
            }
        }
    }

    void read_attribute(std::string_view bytes, const std::string& node) {
        WireReader reader(bytes);
        uint32_t field = 0, wire_type = 0;
        while (ok() && !reader.at_end()) {
            std::string_view message;
            if (!reader.next_field(field, wire_type))
                return fail(node + " has a damaged attribute");
            if ((field == kAttributeTensor || field == kAttributeTensors) &&
                wire_type == kLengthDelimited) {
                if (!reader.bytes(message)) return fail(node + " has a damaged attribute");
                TensorData tensor;
                if (!read_tensor(message, tensor)) return fail(node + " has a damaged attribute");
                const std::string problem = check_tensor(tensor);
                if (!problem.empty()) return fail(node + ": " + problem);
            } else if (!reader.skip(wire_type)) {
                return fail(node + " has a damaged attribute");
            }
        }
    }

    void read_node(std::string_view bytes) {
        std::vector<std::string> inputs, outputs;
        std::vector<std::string_view> attributes;
        std::string op_type;
        WireReader reader(bytes);
        uint32_t field = 0, wire_type = 0;
        while (ok() && !reader.at_end()) {
            std::string_view text;
            if (!reader.next_field(field, wire_type)) return fail("a node is damaged");
            const bool known = field == kNodeInput || field == kNodeOutput ||
                               field == kNodeOpType || field == kNodeAttribute;
            if (!known) {
                if (!reader.skip(wire_type)) return fail("a node is damaged");
                continue;
            }
            if (wire_type != kLengthDelimited || !reader.bytes(text)) {
                return fail("a node is damaged");
            }
            if (field == kNodeInput) inputs.emplace_back(text);
            if (field == kNodeOutput) outputs.emplace_back(text);
            if (field == kNodeOpType) op_type = std::string(text);
            if (field == kNodeAttribute) attributes.push_back(text);
        }
        if (op_type.empty()) return fail("a node has no operator");
        if (outputs.empty() || outputs.front().empty()) {
            return fail("a " + op_type + " node has no output");
        }
        const std::string node = "node \"" + outputs.front() + "\" (" + op_type + ")";
        for (std::string_view attribute : attributes) read_attribute(attribute, node);
        for (const std::string& input : inputs) {
            // An empty name marks an optional input left out.
            if (!input.empty() && defined_.count(input) == 0) {
                return fail(node + " reads \"" + input + "\", which is defined nowhere before it");
            }
        }
        for (std::string& output : outputs) {
            if (!output.empty()) define(std::move(output));
        }
    }

    std::set<std::string> defined_;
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
    error = check.error();
    return check.ok();
}

}  // namespace vesk
