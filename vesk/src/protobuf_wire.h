// A protobuf message as its list of fields, for the few places that edit ONNX bytes (the
// depthwise rewrite, the model-loading fuzzer) without the generated classes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::wire {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

struct Field {
    uint32_t number = 0;
    uint32_t type = kVarint;
    uint64_t value = 0;  // varint, fixed64 and fixed32 fields
    std::string bytes;   // length-delimited fields
};

using Message = std::vector<Field>;

// False on damaged bytes (a truncated field, groups or reserved wire types); `message` then
// holds the fields read before the damage.
bool parse(std::string_view bytes, Message& message);
std::string serialize(const Message& message);

void append_varint(std::string& out, uint64_t value);
// Reads one varint from the front of `rest`; false when it is cut off or longer than 64 bits.
bool read_varint(std::string_view& rest, uint64_t& value);

Field varint_field(uint32_t number, uint64_t value);
Field bytes_field(uint32_t number, std::string bytes);

}  // namespace vesk::wire
