// Small ONNX models written field by field, for tests that need one precise structure (a layer
// OpenCV runs wrongly, a graph the structure check must refuse).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "protobuf_wire.h"

namespace vesk_test::onnx {

using vesk::wire::bytes_field;
using vesk::wire::Field;
using vesk::wire::Message;
using vesk::wire::varint_field;

// AttributeProto types.
enum AttributeType : uint64_t { kFloat = 1, kInt = 2, kString = 3, kTensor = 4, kInts = 7 };

// Carries the float's bit pattern, not its numeric value, because protobuf sends a fixed32 float
// as its four raw bytes: 1.f is stored as 0x3F800000. A plain conversion to an integer would store
// 1 instead, which reads back as a tiny denormal.
inline Field fixed32_field(uint32_t number, float value) {
    Field field;
    field.number = number;
    field.type = vesk::wire::kFixed32;
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    field.value = bits;
    return field;
}

// Writes one unpacked entry of field 8 per value, so the order of the vector is the order in the
// attribute. The cast turns a negative value into its two's complement, which is how protobuf
// encodes a negative int64. An empty list leaves just the name and the type.
inline std::string ints_attribute(const std::string& name, const std::vector<int64_t>& values) {
    Message fields = {bytes_field(1, name), varint_field(20, kInts)};
    for (int64_t value : values) fields.push_back(varint_field(8, uint64_t(value)));
    return vesk::wire::serialize(fields);
}

// Field 20 says which value field a reader should look at, so the type and the field holding the
// value have to change together: kInt goes with field 3.
inline std::string int_attribute(const std::string& name, int64_t value) {
    return vesk::wire::serialize(
        {bytes_field(1, name), varint_field(20, kInt), varint_field(3, uint64_t(value))});
}

inline std::string float_attribute(const std::string& name, float value) {
    return vesk::wire::serialize(
        {bytes_field(1, name), varint_field(20, kFloat), fixed32_field(2, value)});
}

inline std::string string_attribute(const std::string& name, const std::string& value) {
    return vesk::wire::serialize(
        {bytes_field(1, name), varint_field(20, kString), bytes_field(4, value)});
}

// The values are stored as raw bytes in field 9, copied in the host's byte order; ONNX defines
// that field as little-endian. The dims are not compared with the number of values, so a caller
// can build a tensor whose size and data disagree.
inline std::string float_tensor(const std::string& name, const std::vector<int64_t>& dims,
                                const std::vector<float>& values) {
    Message fields;
    for (int64_t dim : dims) fields.push_back(varint_field(1, uint64_t(dim)));
    // Data type 1 is FLOAT in ONNX, and it tells the reader to split the raw bytes into groups of
    // four.
    fields.push_back(varint_field(2, 1));
    fields.push_back(bytes_field(8, name));
    std::string raw(values.size() * sizeof(float), '\0');
    // With no values, data() may be a null pointer, which memcpy must not be given even for a
    // length of zero.
    if (!raw.empty()) std::memcpy(&raw[0], values.data(), raw.size());
    fields.push_back(bytes_field(9, raw));
    return vesk::wire::serialize(fields);
}

// Unlike float_tensor, this stores the values as typed entries in field 7, one varint each, with
// data type 7 for INT64. A dimension of -1 in a Reshape target therefore survives as the varint of
// its two's complement.
inline std::string int64_tensor(const std::string& name, const std::vector<int64_t>& dims,
                                const std::vector<int64_t>& values) {
    Message fields;
    for (int64_t dim : dims) fields.push_back(varint_field(1, uint64_t(dim)));
    fields.push_back(varint_field(2, 7));
    fields.push_back(bytes_field(8, name));
    for (int64_t value : values) fields.push_back(varint_field(7, uint64_t(value)));
    return vesk::wire::serialize(fields);
}

inline std::string tensor_attribute(const std::string& name, const std::string& tensor) {
    return vesk::wire::serialize(
        {bytes_field(1, name), varint_field(20, kTensor), bytes_field(5, tensor)});
}

// Filled by brace lists in member order, as in {"Relu", {"conv"}, {"relu"}, {}}. Inputs and
// outputs have the same type, so swapping those two members would still compile and would reverse
// the edges of every such node.
struct Node {
    std::string op_type;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<std::string> attributes;  // serialized AttributeProto messages
};

// Inputs are positional in ONNX, so they are written in vector order. No node name is written; the
// refusal texts the tests expect identify a node by its output instead.
inline std::string node_bytes(const Node& node) {
    Message fields;
    for (const std::string& input : node.inputs) fields.push_back(bytes_field(1, input));
    for (const std::string& output : node.outputs) fields.push_back(bytes_field(2, output));
    fields.push_back(bytes_field(4, node.op_type));
    for (const std::string& attribute : node.attributes)
        fields.push_back(bytes_field(5, attribute));
    return vesk::wire::serialize(fields);
}

// A float tensor ValueInfoProto; a dimension of 0 is left unnamed and unknown.
inline std::string value_info(const std::string& name, const std::vector<int64_t>& dims) {
    // Each dimension adds one entry even when its size is unknown, which keeps the rank: {1, 3, 0,
    // 0} gives four entries, the last two being empty messages.
    Message shape;
    for (int64_t dim : dims) {
        shape.push_back(bytes_field(
            1, dim > 0 ? vesk::wire::serialize({varint_field(1, uint64_t(dim))}) : std::string()));
    }
    // The shape is wrapped three times, each layer serialized before the next one can hold it: the
    // tensor type with element type 1 (float), the type message, then the named value.
    const std::string tensor_type =
        vesk::wire::serialize({varint_field(1, 1), bytes_field(2, vesk::wire::serialize(shape))});
    const std::string type = vesk::wire::serialize({bytes_field(1, tensor_type)});
    return vesk::wire::serialize({bytes_field(1, name), bytes_field(2, type)});
}

// Nodes are written in vector order and nothing here sorts them, while ONNX wants a node to come
// after those whose outputs it reads.
struct Graph {
    std::vector<Node> nodes;
    std::vector<std::string> initializers;  // serialized TensorProto messages
    std::vector<std::string> inputs;        // serialized ValueInfoProto messages
    std::vector<std::string> outputs;
};

// Serializes from the inside out, because a length-delimited field needs the finished bytes of its
// content. Nothing is validated, which is what lets the tests produce graphs that must be refused.
inline std::string model_bytes(const Graph& graph, int64_t opset = 11) {
    Message graph_fields;
    for (const Node& node : graph.nodes) graph_fields.push_back(bytes_field(1, node_bytes(node)));
    graph_fields.push_back(bytes_field(2, "test"));
    for (const auto& tensor : graph.initializers) graph_fields.push_back(bytes_field(5, tensor));
    for (const auto& input : graph.inputs) graph_fields.push_back(bytes_field(11, input));
    for (const auto& output : graph.outputs) graph_fields.push_back(bytes_field(12, output));
    const std::string opset_import =
        vesk::wire::serialize({bytes_field(1, ""), varint_field(2, uint64_t(opset))});
    return vesk::wire::serialize({varint_field(1, 6), bytes_field(2, "vesk-tests"),
                                  bytes_field(7, vesk::wire::serialize(graph_fields)),
                                  bytes_field(8, opset_import)});
}

}  // namespace vesk_test::onnx
