/*
 * Splits protobuf bytes into a flat list of fields and joins such a list again, without a schema.
 * Nested messages stay as plain bytes until the caller parses them in turn. The readers consume
 * their input from the front of a shared view, so each one starts where the last stopped.
 */
#include "protobuf_wire.h"

namespace vesk::wire {
namespace {

// Assembles the value byte by byte, lowest first, so the result doesn't depend on the host's byte
// order. On false, `rest` is unchanged.
bool read_fixed(std::string_view& rest, size_t size, uint64_t& value) {
    if (rest.size() < size) return false;
    value = 0;
    for (size_t i = 0; i < size; ++i)
        value |= uint64_t(static_cast<unsigned char>(rest[i])) << (8 * i);
    rest.remove_prefix(size);
    return true;
}

void append_fixed(std::string& out, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) out += char((value >> (8 * i)) & 0xff);
}

}  // namespace

// Each byte carries seven bits, lowest group first, and its top bit says that more follow: AC 02
// is 44 + (2 << 7) = 300. The loop ends after ten bytes. On false, the bytes read so far are
// already gone from `rest`.
bool read_varint(std::string_view& rest, uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (rest.empty()) return false;
        const auto byte = static_cast<unsigned char>(rest.front());
        rest.remove_prefix(1);
        value |= uint64_t(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

void append_varint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out += char((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += char(value);
}

// `bytes` must not view into `message`, which is cleared first.
bool parse(std::string_view bytes, Message& message) {
    message.clear();
    while (!bytes.empty()) {
        uint64_t key = 0;
        // The key packs number and wire type: 3A is 58, so field 7 of type 2. Field number 0 is
        // not valid in protobuf.
        if (!read_varint(bytes, key) || (key >> 3) == 0 || (key >> 3) > UINT32_MAX) return false;
        Field field;
        field.number = uint32_t(key >> 3);
        field.type = uint32_t(key & 7);
        bool ok = false;
        switch (field.type) {
            case kVarint:
                ok = read_varint(bytes, field.value);
                break;
            case kFixed64:
                ok = read_fixed(bytes, 8, field.value);
                break;
            case kFixed32:
                ok = read_fixed(bytes, 4, field.value);
                break;
            case kLengthDelimited: {
                uint64_t length = 0;
                // Compared as 64 bits before the cast to size_t, so a huge length can't wrap round
                // to a small one.
                ok = read_varint(bytes, length) && length <= bytes.size();
                if (ok) {
                    field.bytes = std::string(bytes.substr(0, size_t(length)));
                    bytes.remove_prefix(size_t(length));
                }
                break;
            }
            default:
                break;
        }
        if (!ok) return false;
        message.push_back(std::move(field));
    }
    return true;
}

// Keeps the order of the fields, including ones the caller doesn't know. Lengths are taken from
// the current `bytes`, so an edited field needs no other update.
std::string serialize(const Message& message) {
    std::string out;
    for (const Field& field : message) {
        append_varint(out, (uint64_t(field.number) << 3) | field.type);
        switch (field.type) {
            case kVarint:
                append_varint(out, field.value);
                break;
            case kFixed64:
                append_fixed(out, field.value, 8);
                break;
            case kFixed32:
                append_fixed(out, field.value, 4);
                break;
            default:
                append_varint(out, field.bytes.size());
                out += field.bytes;
        }
    }
    return out;
}

Field varint_field(uint32_t number, uint64_t value) {
    Field field;
    field.number = number;
    field.type = kVarint;
    field.value = value;
    return field;
}

Field bytes_field(uint32_t number, std::string bytes) {
    Field field;
    field.number = number;
    field.type = kLengthDelimited;
    field.bytes = std::move(bytes);
    return field;
}

}  // namespace vesk::wire
