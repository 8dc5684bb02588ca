/*
 * Takes a serialized ONNX model apart level by level, swaps matching depthwise convolutions for
 * grouped ones and packs it again. A first pass over the graph's fields indexes initializers by
 * name, counts how often each tensor is read and decodes the nodes; a second pass edits the
 * weights and group attribute of each Conv that qualifies. Every level stores the one below it as
 * bytes, so an edit takes effect only once the enclosing levels are serialized again, from the
 * inside out.
 */
#include "onnx_rewrite.h"

#include <cstring>
#include <map>
#include <vector>

#include "protobuf_wire.h"

namespace vesk {
namespace {

using wire::Field;
using wire::Message;

// Field numbers of onnx.proto.
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphNode = 1, kGraphInitializer = 5;
constexpr uint32_t kNodeInput = 1, kNodeOpType = 4, kNodeAttribute = 5;
constexpr uint32_t kAttributeName = 1, kAttributeInt = 3;
constexpr uint32_t kTensorDims = 1, kTensorDataType = 2, kTensorFloatData = 4, kTensorName = 8,
                   kTensorRawData = 9;
constexpr int64_t kFloat = 1;

struct FloatTensor {
    std::string name;
    std::vector<int64_t> dims;
    std::vector<float> values;
};

// A repeated integer comes either as one varint field per element or packed into one bytes field;
// both append, so dims can build up over several calls. Packed bytes 40 01 03 03 give 64, 1, 3, 3.
bool read_varints(const Field& field, std::vector<int64_t>& values) {
    if (field.type == wire::kVarint) {
        values.push_back(int64_t(field.value));
        return true;
    }
    std::string_view rest = field.bytes;
    while (!rest.empty()) {
        uint64_t value = 0;
        if (!wire::read_varint(rest, value)) return false;
        values.push_back(int64_t(value));
    }
    return true;
}

// Copies with memcpy because the bytes need not be aligned for float. Appends whole floats only:
// 38 bytes add 9 values.
void append_floats(std::string_view bytes, std::vector<float>& values) {
    const size_t count = bytes.size() / sizeof(float);
    const size_t start = values.size();
    values.resize(start + count);
    std::memcpy(values.data() + start, bytes.data(), count * sizeof(float));  // little-endian
}

// Fields may come in any order, so the element type is judged after the loop; a tensor without one
// keeps 0 and is refused. The value count is not compared with the dims here, the caller does
// that.
bool read_float_tensor(const std::string& bytes, FloatTensor& tensor) {
    Message fields;
    if (!wire::parse(bytes, fields)) return false;
    int64_t data_type = 0;
    for (const Field& field : fields) {
        if (field.number == kTensorDims && !read_varints(field, tensor.dims)) return false;
        if (field.number == kTensorDataType) data_type = int64_t(field.value);
        if (field.number == kTensorName) tensor.name = field.bytes;
        if (field.number == kTensorRawData) append_floats(field.bytes, tensor.values);
        if (field.number == kTensorFloatData) {
            // Unpacked float data has one fixed32 field per element, holding the float's bit
            // pattern, so the bits are copied rather than converted.
            if (field.type == wire::kFixed32) {
                const auto bits = uint32_t(field.value);
                float value;
                std::memcpy(&value, &bits, sizeof(value));
                tensor.values.push_back(value);
            } else {
                append_floats(field.bytes, tensor.values);
            }
        }
    }
    return data_type == kFloat;
}

std::string write_float_tensor(const FloatTensor& tensor) {
    Message fields;
    for (int64_t dim : tensor.dims)
        fields.push_back(wire::varint_field(kTensorDims, uint64_t(dim)));
    fields.push_back(wire::varint_field(kTensorDataType, kFloat));
    // The name must stay the same, since the Conv finds its weights by it.
    fields.push_back(wire::bytes_field(kTensorName, tensor.name));
    std::string raw(tensor.values.size() * sizeof(float), '\0');
    std::memcpy(&raw[0], tensor.values.data(), raw.size());
    fields.push_back(wire::bytes_field(kTensorRawData, std::move(raw)));
    return wire::serialize(fields);
}

// `group` points into the storage of `group_attribute`, so a copy of a ConvNode would still point
// into the original. It stays null when the node has no group attribute.
struct ConvNode {
    Message fields;
    std::vector<std::string> inputs;
    std::string op_type;
    Field* group = nullptr;  // the INT field of the "group" attribute
    Message group_attribute;
    size_t group_index = 0;  // index of that attribute in `fields`
};

bool read_node(const std::string& bytes, ConvNode& node) {
    if (!wire::parse(bytes, node.fields)) return false;
    for (size_t i = 0; i < node.fields.size(); ++i) {
        const Field& field = node.fields[i];
        if (field.number == kNodeInput) node.inputs.push_back(field.bytes);
        if (field.number == kNodeOpType) node.op_type = field.bytes;
        if (field.number != kNodeAttribute) continue;
        Message attribute;
        if (!wire::parse(field.bytes, attribute)) return false;
        bool is_group = false;
        for (const Field& part : attribute)
            if (part.number == kAttributeName && part.bytes == "group") is_group = true;
        if (!is_group) continue;
        // The attribute is moved in before `group` is set, so that the pointer refers to the kept
        // message and not to the local one.
        node.group_attribute = std::move(attribute);
        node.group_index = i;
        for (Field& part : node.group_attribute)
            if (part.number == kAttributeInt && part.type == wire::kVarint) node.group = &part;
    }
    return true;
}

// Trial division up to the square root: 32 gives 2, 9 gives 3, and a prime such as 7 gives itself.
// Callers pass values above 1.
int64_t smallest_divisor(int64_t value) {
    for (int64_t d = 2; d * d <= value; ++d)
        if (value % d == 0) return d;
    return value;
}

// Weights [C, 1, 3, 3] as [C, d, 3, 3]: output channel c reads input channel c, slot c % d.
FloatTensor grouped_weights(const FloatTensor& depthwise, int64_t d) {
    FloatTensor grouped;
    grouped.name = depthwise.name;
    grouped.dims = {depthwise.dims[0], d, 3, 3};
    grouped.values.assign(size_t(depthwise.dims[0] * d * 9), 0.f);
    for (int64_t c = 0; c < depthwise.dims[0]; ++c) {
        for (int k = 0; k < 9; ++k) {
            // With d = 2, output channel 3 belongs to group 1, which reads input channels 2 and 3;
            // its kernel goes to slot 3 % 2 = 1, so values 27 to 35 move to 63 to 71. The other
            // slots keep the zeros from the assign.
            grouped.values[size_t((c * d + c % d) * 9 + k)] = depthwise.values[size_t(c * 9 + k)];
        }
    }
    return grouped;
}

}  // namespace

std::string with_grouped_depthwise(const std::string& bytes) {
    Message model, graph;
    if (!wire::parse(bytes, model)) return std::string();
    // Points into `model`, which must not grow before the new graph bytes are stored through it at
    // the end.
    Field* graph_field = nullptr;
    for (Field& field : model)
        if (field.number == kModelGraph && field.type == wire::kLengthDelimited)
            graph_field = &field;
    if (!graph_field || !wire::parse(graph_field->bytes, graph)) return std::string();

    std::map<std::string, size_t> initializers;
    std::map<std::string, int> uses;
    // One entry per graph field, so a node and its field share the index i. Entries for other
    // fields keep an empty op_type and drop out at the Conv test.
    std::vector<ConvNode> nodes(graph.size());
    for (size_t i = 0; i < graph.size(); ++i) {
        if (graph[i].type != wire::kLengthDelimited) continue;
        if (graph[i].number == kGraphInitializer) {
            Message tensor;
            if (!wire::parse(graph[i].bytes, tensor)) return std::string();
            for (const Field& field : tensor)
                if (field.number == kTensorName) initializers[field.bytes] = i;
        }
        if (graph[i].number == kGraphNode) {
            if (!read_node(graph[i].bytes, nodes[i])) return std::string();
            for (const std::string& input : nodes[i].inputs) ++uses[input];
        }
    }

    // Needs the finished maps: a node's weights may be stored after it in the graph, and a later
    // node may read them too.
    bool changed = false;
    for (size_t i = 0; i < graph.size(); ++i) {
        ConvNode& node = nodes[i];
        if (node.op_type != "Conv" || node.inputs.size() < 2 || !node.group) continue;
        const auto found = initializers.find(node.inputs[1]);
        // Weights read by a second node are left alone, because their new shape would no longer
        // fit that node.
        if (found == initializers.end() || uses[node.inputs[1]] != 1) continue;
        FloatTensor weights;
        if (!read_float_tensor(graph[found->second].bytes, weights)) continue;
        const auto group = int64_t(node.group->value);
        // The size test also keeps the copy in grouped_weights within bounds, as it reads group *
        // 9 values.
        const bool depthwise_3x3 = weights.dims.size() == 4 && group > 1 &&
                                   weights.dims[0] == group && weights.dims[1] == 1 &&
                                   weights.dims[2] == 3 && weights.dims[3] == 3 &&
                                   weights.values.size() == size_t(group * 9);
        if (!depthwise_3x3) continue;
        // The smallest divisor adds the fewest zeros, as the new tensor holds group * d * 9
        // values. For 32 channels d is 2: weights [32, 2, 3, 3] and 16 groups. A prime count ends
        // up as a single group.
        const int64_t d = smallest_divisor(group);
        graph[found->second].bytes = write_float_tensor(grouped_weights(weights, d));
        node.group->value = uint64_t(group / d);
        // Attribute first, then node: each step packs the bytes the next one contains. The weights
        // and the group count must change together, or the shapes no longer agree.
        node.fields[node.group_index].bytes = wire::serialize(node.group_attribute);
        graph[i].bytes = wire::serialize(node.fields);
        changed = true;
    }
    if (!changed) return std::string();
    graph_field->bytes = wire::serialize(graph);
    return wire::serialize(model);
}

}  // namespace vesk
