// QR Codes rendered by zint and read through decode_zbar: the text assembly
// as zbar's QR decoder reaches it.
#include <gtest/gtest.h>

#include <array>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "decoders.h"
#include "zint_render.h"

namespace {

using namespace std::string_literals;

// Decodes one image and returns the texts found in it. The braces make types a list with the
// single element 64, not a list of 64 zeros. Every test here also asserts, through the non-fatal
// check, that no entry lands in checks; the texts are still returned when that check fails.
std::vector<std::string> read_qr(cv::Mat image) {
    std::vector<std::string> texts;
    std::vector<int> checks;
    std::vector<int> types{64};
    decode_zbar(&image, &texts, &checks, &types);
    EXPECT_TRUE(checks.empty());
    return texts;
}

// The data goes to zint under the given options, and text is the UTF-8 expected back. The name
// becomes part of the test name, so it has to be unique and made of letters, digits or
// underscores.
struct RenderedCase {
    const char* name;
    std::string data;
    lorvane_test::QrOptions options;
    std::string text;
};

// GoogleTest finds this overload by argument lookup; without it a failing case would be shown as a
// dump of the struct's bytes.
void PrintTo(const RenderedCase& c, std::ostream* os) {
    *os << c.name;
}

lorvane_test::QrOptions with_eci(int eci) {
    lorvane_test::QrOptions options;
    options.eci = eci;
    return options;
}

// Lets a case hand zint bytes that are not valid UTF-8, which the default mode would take as text.
lorvane_test::QrOptions raw() {
    lorvane_test::QrOptions options;
    options.raw_bytes = true;
    return options;
}

lorvane_test::QrOptions gs1() {
    lorvane_test::QrOptions options;
    options.gs1 = true;
    return options;
}

class RenderedQr : public testing::TestWithParam<RenderedCase> {};

// Comparing the whole list means that a missing or second text fails the case as surely as a wrong
// one.
TEST_P(RenderedQr, ReadsAsOneText) {
    const RenderedCase& c = GetParam();
    EXPECT_EQ(read_qr(lorvane_test::render_qr(c.data, c.options)),
              std::vector<std::string>{c.text});
}

// In the Gs1 row the brackets vanish and 01 with its 14 digits has a fixed length, so 10 follows
// directly. The value AB1 has no fixed length, so 0x1D ends it before 21. The literals are split
// after a hex escape because the digits behind it would otherwise be read as part of the escape.
const RenderedCase kRenderedCases[] = {
    {"Ascii", "LV-0042-QR", {}, "LV-0042-QR"},
    {"Latin1WithoutEci", u8"Grüße", {}, u8"Grüße"},
    {"Utf8UnderEci26", u8"Grüße 你好", with_eci(26), u8"Grüße 你好"},
    {"ShiftJisUnderEci20", u8"日本", with_eci(20), u8"日本"},
    // Kanji mode without ECI is not taken for Shift JIS: neither GB2312 nor
    // UTF-8 accepts these bytes, and ISO8859-1 takes them last.
    {"KanjiWithoutEciIsNotShiftJis", u8"日本", {}, u8"\u0093\u00FA\u0096{"},
    {"Gb2312BytesWithoutEci", "\xC4\xE3\xBA\xC3", raw(), u8"你好"},
    {"Utf8BytesWithMarker",
     "\xEF\xBB\xBF"
     "Gr\xC3\xBC\xC3\x9F"
     "e",
     raw(), u8"Grüße"},
    {"Gs1", "[01]09501101530003[10]AB1[21]X7", gs1(),
     "010950110153000310AB1\x1D"
     "21X7"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RenderedQr, testing::ValuesIn(kRenderedCases),
                         [](const testing::TestParamInfo<RenderedCase>& info) {
                             return info.param.name;
                         });

// One part of a structured-append sequence of `count` parts (index from 0).
cv::Mat render_part(const std::string& data, int index, int count, int parity) {
    lorvane_test::QrOptions options;
    options.structured_append_index = index + 1;
    options.structured_append_count = count;
    options.structured_append_parity = parity;
    // Version 2 fixes each part at 25 by 25 modules, whatever the length of its data.
    options.version = 2;
    return lorvane_test::render_qr(data, options);
}

// The parts side by side, each in its own quiet zone, on one white image.
cv::Mat side_by_side(const std::vector<cv::Mat>& parts) {
    int width = 0;
    int height = 0;
    for (const cv::Mat& p : parts) {
        width += p.cols;
        height = std::max(height, p.rows);
    }
    cv::Mat canvas(height, width, CV_8UC3, cv::Scalar::all(255));
    int x = 0;
    for (const cv::Mat& p : parts) {
        // The rectangle is a view on the canvas pixels, so the copy lands in the canvas itself. A
        // part lower than the tallest keeps white below it.
        p.copyTo(canvas(cv::Rect(x, 0, p.cols, p.rows)));
        x += p.cols;
    }
    return canvas;
}

constexpr int kParity = 0x3C;

// The second part stands on the left, so joining by position in the image would give the wrong
// text.
TEST(StructuredAppend, PartsInOneImageJoinInSequenceOrder) {
    const cv::Mat image = side_by_side(
        {render_part("PART-TWO", 1, 2, kParity), render_part("PART-ONE/", 0, 2, kParity)});
    EXPECT_EQ(read_qr(image), std::vector<std::string>{"PART-ONE/PART-TWO"});
}

TEST(StructuredAppend, MissingMiddlePartLeavesANulSeparator) {
    const cv::Mat image =
        side_by_side({render_part("AB", 0, 3, kParity), render_part("CD", 2, 3, kParity)});
    // The s suffix keeps all five bytes; a plain literal would end at the NUL and compare as AB.
    EXPECT_EQ(read_qr(image), std::vector<std::string>{"AB\0CD"s});
}

TEST(StructuredAppend, MissingLastPartGivesTheTextSoFar) {
    EXPECT_EQ(read_qr(render_part("FIRST", 0, 2, kParity)), std::vector<std::string>{"FIRST"});
}

// The options are set by hand because the parts differ: the first writes ECI 20, the second is raw
// and writes none. Indexes are 1-based here, unlike those of render_part.
TEST(StructuredAppend, EciOfAnEarlierPartCarriesOn) {
    lorvane_test::QrOptions first;
    first.eci = 20;
    first.structured_append_index = 1;
    first.structured_append_count = 2;
    first.structured_append_parity = kParity;
    first.version = 2;
    // The second part's bytes are Shift JIS (日), which only the first part's ECI names.
    lorvane_test::QrOptions second = raw();
    second.structured_append_index = 2;
    second.structured_append_count = 2;
    second.structured_append_parity = kParity;
    second.version = 2;
    const cv::Mat image = side_by_side(
        {lorvane_test::render_qr(u8"本", first), lorvane_test::render_qr("\x93\xFA", second)});
    EXPECT_EQ(read_qr(image), std::vector<std::string>{u8"本日"});
}

}  // namespace
