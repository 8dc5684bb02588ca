// Builds the decoded-code lists that zbar's QR decoder hands to the text
// assembly, and runs the assembly on them with a real image scanner.
#pragma once

#include <zbar.h>

#include <array>
#include <list>
#include <string>
#include <vector>

// zbar's internal headers are C; their types go into the namespace that zbar.h
// opens for C++, where the names they use live. They include nothing but
// zbar.h, which is already in.
namespace zbar {
extern "C" {
#include "qrcode.h"
#include "qrdec.h"
}
}  // namespace zbar

namespace qr_test {

using namespace zbar;  // NOLINT(google-build-using-namespace)

struct Segment {
    qr_mode mode;
    std::string data;  // numeric, alphanumeric, byte and Kanji data
    unsigned eci = 0;
    int ai = 0;
};

inline Segment num(std::string digits) {
    return {QR_MODE_NUM, std::move(digits)};
}
inline Segment alnum(std::string text) {
    return {QR_MODE_ALNUM, std::move(text)};
}
inline Segment bytes(std::string data) {
    return {QR_MODE_BYTE, std::move(data)};
}
// Kanji data as the two-byte Shift JIS codes that the decoder derives.
inline Segment kanji(std::string sjis) {
    return {QR_MODE_KANJI, std::move(sjis)};
}
inline Segment eci(unsigned designator) {
    return {QR_MODE_ECI, {}, designator};
}
inline Segment fnc1_first() {
    return {QR_MODE_FNC1_1ST, {}};
}
inline Segment fnc1_second(int ai) {
    return {QR_MODE_FNC1_2ND, {}, 0, ai};
}

using Corners =
    std::array<std::array<int, 2>, 4>;  // upper left, upper right, lower left, lower right

constexpr Corners kUprightCorners = {{{10, 10}, {50, 10}, {10, 50}, {50, 50}}};

struct Code {
    std::vector<Segment> segments;
    int sa_index = 0;
    int sa_count = 0;  // 0: no structured-append header
    int sa_parity = 0;
    Corners corners = kUprightCorners;
};

inline Code code(std::vector<Segment> segments) {
    return {std::move(segments)};
}

constexpr int kParity = 0x5A;

// One part of a structured-append group; its header segment comes first, as
// the decoder reports it.
inline Code part(int index, int count, std::vector<Segment> segments, int parity = kParity) {
    Segment header{QR_MODE_STRUCT, {}};
    segments.insert(segments.begin(), header);
    return {std::move(segments), index, count, parity};
}

// Owns the entries and buffers that a qr_code_data_list points into.
class CodeList {
public:
    explicit CodeList(const std::vector<Code>& codes);
    CodeList(const CodeList&) = delete;
    CodeList& operator=(const CodeList&) = delete;
    const qr_code_data_list* get() const { return &list_; }

private:
    std::list<std::string> buffers_;
    std::list<std::vector<qr_code_data_entry>> entries_;
    std::vector<qr_code_data> codes_;
    qr_code_data_list list_{};
};

struct Point {
    int x;
    int y;
    bool operator==(const Point& other) const { return x == other.x && y == other.y; }
};

// What a result symbol carries, copied out of zbar.
struct Symbol {
    zbar_symbol_type_t type = ZBAR_NONE;
    std::string text;
    unsigned modifiers = 0;
    std::vector<Point> points;
    zbar_orientation_t orientation = ZBAR_ORIENT_UNKNOWN;
    std::vector<Symbol> components;
    // Each component's data lies within the text of the symbol it belongs to.
    bool components_inside_text = true;
    // The data is followed by a NUL byte.
    bool terminated = true;
};

// Runs the text assembly on `codes` for an image of the given size and
// returns the scanner's result symbols in zbar's order.
std::vector<Symbol> assemble(const std::vector<Code>& codes, unsigned width = 640,
                             unsigned height = 480);

}  // namespace qr_test
