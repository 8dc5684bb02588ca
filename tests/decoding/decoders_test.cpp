#include "decoders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "ImageView.h"
#include "code128_check_codes.h"
#include "zint_render.h"

namespace {

namespace fs = std::filesystem;
using lorvane_test::RenderOptions;

struct Decoded {
    std::vector<std::string> texts;
    std::vector<int> checks;
};

using Decoder = void (*)(cv::Mat*, std::vector<std::string>*, std::vector<int>*, std::vector<int>*);

Decoded decode(Decoder decoder, cv::Mat image, std::vector<int> types = {128}) {
    Decoded out;
    decoder(&image, &out.texts, &out.checks, &types);
    return out;
}

Decoded zxing(const cv::Mat& image, std::vector<int> types = {128}) {
    return decode(decode_zxing, image, std::move(types));
}

Decoded zbar(const cv::Mat& image, std::vector<int> types = {128}) {
    return decode(decode_zbar, image, std::move(types));
}

bool has_text(const Decoded& decoded, const std::string& text) {
    return std::find(decoded.texts.begin(), decoded.texts.end(), text) != decoded.texts.end();
}

std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The check character of a Code 128 symbol in code set B (as zint encodes
// lower-case text): start B counts 104, each character its code minus 32
// times its position.
int set_b_check(const std::string& text) {
    int sum = 104;
    for (size_t i = 0; i < text.size(); ++i) sum += static_cast<int>(i + 1) * (text[i] - 32);
    return sum % 103;
}

cv::Mat white_canvas(int width, int height) {
    return cv::Mat(height, width, CV_8UC3, cv::Scalar::all(255));
}

cv::Mat rotated(const cv::Mat& image, double degrees) {
    const cv::Point2f centre(image.cols / 2.0f, image.rows / 2.0f);
    cv::Mat rotation = cv::getRotationMatrix2D(centre, degrees, 1.0);
    const cv::Rect2f bounds =
        cv::RotatedRect(centre, image.size(), static_cast<float>(degrees)).boundingRect2f();
    rotation.at<double>(0, 2) += bounds.width / 2.0 - centre.x;
    rotation.at<double>(1, 2) += bounds.height / 2.0 - centre.y;
    cv::Mat out;
    cv::warpAffine(image, out, rotation, bounds.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar::all(255));
    return out;
}

cv::Mat perspective(const cv::Mat& symbol) {
    cv::Mat canvas = white_canvas(symbol.cols + 200, symbol.rows + 160);
    const float w = static_cast<float>(symbol.cols), h = static_cast<float>(symbol.rows);
    lorvane_test::place_symbol(
        symbol, {{{60, 40}, {w + 140, 90}, {w + 110, h + 120}, {90, h + 150}}}, canvas);
    return canvas;
}

cv::Mat blurred(const cv::Mat& image) {
    cv::Mat out;
    cv::GaussianBlur(image, out, {0, 0}, 1.5);
    return out;
}

// Bars of grey 100 on a background of grey 150.
cv::Mat low_contrast(const cv::Mat& image) {
    cv::Mat out;
    image.convertTo(out, -1, 50.0 / 255.0, 100.0);
    return out;
}

// ---------------------------------------------------------------------------
// Rendered Code 128 symbols, as the pipeline hands them over (BGR).

struct RenderedCase {
    const char* name;
    cv::Mat (*make)(const cv::Mat& symbol);
};

void PrintTo(const RenderedCase& c, std::ostream* os) {
    *os << c.name;
}

class RenderedCode128 : public testing::TestWithParam<RenderedCase> {};

const char kText[] = "1Z999AA10123456784";

TEST_P(RenderedCode128, BothAdaptersReadTheText) {
    const cv::Mat image = GetParam().make(lorvane_test::render_code128(kText));
    const Decoded by_zxing = zxing(image);
    ASSERT_EQ(by_zxing.texts.size(), 1u);
    EXPECT_EQ(by_zxing.texts[0], kText);
    ASSERT_FALSE(by_zxing.checks.empty());
    const Decoded by_zbar = zbar(image);
    EXPECT_EQ(by_zbar.texts, std::vector<std::string>{kText});
    EXPECT_EQ(by_zbar.checks.size(), 1u);
    // Both read the same check character of the symbol.
    EXPECT_EQ(by_zbar.checks, std::vector<int>{by_zxing.checks.back()});
}

INSTANTIATE_TEST_SUITE_P(
    Variants, RenderedCode128,
    testing::Values(RenderedCase{"plain", [](const cv::Mat& s) { return s; }},
                    RenderedCase{"rotated_8", [](const cv::Mat& s) { return rotated(s, 8); }},
                    RenderedCase{"rotated_90", [](const cv::Mat& s) { return rotated(s, 90); }},
                    RenderedCase{"rotated_180", [](const cv::Mat& s) { return rotated(s, 180); }},
                    RenderedCase{"perspective", perspective}, RenderedCase{"blurred", blurred},
                    RenderedCase{"low_contrast", low_contrast}),
    [](const testing::TestParamInfo<RenderedCase>& info) { return info.param.name; });

TEST(DecodeZbar, TwoSymbolsGiveTwoTextsAndOneCheckValue) {
    const cv::Mat first = lorvane_test::render_code128("PARCEL-0001");
    const cv::Mat second = lorvane_test::render_code128("REF-778899");
    cv::Mat image = white_canvas(std::max(first.cols, second.cols), first.rows + second.rows);
    first.copyTo(image(cv::Rect(0, 0, first.cols, first.rows)));
    second.copyTo(image(cv::Rect(0, first.rows, second.cols, second.rows)));

    const Decoded by_zbar = zbar(image);
    // Every scan line that crosses a symbol reads it; zbar reports it once.
    ASSERT_EQ(by_zbar.texts.size(), 2u);
    EXPECT_TRUE(has_text(by_zbar, "PARCEL-0001"));
    EXPECT_TRUE(has_text(by_zbar, "REF-778899"));
    EXPECT_EQ(by_zbar.checks.size(), 1u);

    const Decoded by_zxing = zxing(image);
    ASSERT_EQ(by_zxing.texts.size(), 1u);
    EXPECT_TRUE(by_zxing.texts[0] == "PARCEL-0001" || by_zxing.texts[0] == "REF-778899")
        << by_zxing.texts[0];
}

TEST(DecodeBoth, ImageWithoutBarcodeGivesOneEmptyZxingTextAndNothingElse) {
    cv::Mat gradient(120, 400, CV_8UC1);
    for (int x = 0; x < gradient.cols; ++x) gradient.col(x).setTo(x * 255 / gradient.cols);
    cv::Mat image;
    cv::cvtColor(gradient, image, cv::COLOR_GRAY2BGR);
    for (const cv::Mat& picture : {white_canvas(400, 120), image}) {
        const Decoded by_zxing = zxing(picture);
        EXPECT_EQ(by_zxing.texts, std::vector<std::string>{""});
        EXPECT_TRUE(by_zxing.checks.empty());
        const Decoded by_zbar = zbar(picture);
        EXPECT_TRUE(by_zbar.texts.empty());
        EXPECT_TRUE(by_zbar.checks.empty());
    }
}

TEST(DecodeBoth, EntriesAlreadyPresentAreKeptAndNewOnesAppended) {
    cv::Mat image = lorvane_test::render_code128("lorvane");
    std::vector<int> types{128};
    for (Decoder decoder : {decode_zxing, decode_zbar}) {
        std::vector<std::string> texts{"earlier"};
        std::vector<int> checks{999};
        decoder(&image, &texts, &checks, &types);
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], "earlier");
        EXPECT_EQ(texts[1], "lorvane");
        ASSERT_GE(checks.size(), 2u);
        EXPECT_EQ(checks.front(), 999);
        EXPECT_EQ(checks.back(), set_b_check("lorvane"));
        EXPECT_EQ(types, std::vector<int>{128});
    }
}

// ---------------------------------------------------------------------------
// Type lists: which symbologies each adapter reads.

struct TypesCase {
    const char* name;
    std::vector<int> types;
    bool zxing_reads_code128, zxing_reads_qr;
    bool zbar_reads_code128, zbar_reads_qr;
};

void PrintTo(const TypesCase& c, std::ostream* os) {
    *os << c.name;
}

class TypeList : public testing::TestWithParam<TypesCase> {};

TEST_P(TypeList, SelectsTheSymbologies) {
    const TypesCase& c = GetParam();
    const cv::Mat code128 = lorvane_test::render_code128("TYPES-128");
    lorvane_test::RenderOptions qr_render;
    qr_render.quiet_zone_modules = 4;
    qr_render.module_px = 4;
    const cv::Mat qr = lorvane_test::render_qr("TYPES-QR", {}, qr_render);

    EXPECT_EQ(has_text(zxing(code128, c.types), "TYPES-128"), c.zxing_reads_code128);
    EXPECT_EQ(has_text(zxing(qr, c.types), "TYPES-QR"), c.zxing_reads_qr);
    EXPECT_EQ(has_text(zbar(code128, c.types), "TYPES-128"), c.zbar_reads_code128);
    EXPECT_EQ(has_text(zbar(qr, c.types), "TYPES-QR"), c.zbar_reads_qr);
    // zxing-cpp gives one text whatever it finds; zbar finds nothing it was not asked for.
    EXPECT_EQ(zxing(qr, c.types).texts.size(), 1u);
    if (!c.zbar_reads_code128) {
        EXPECT_TRUE(zbar(code128, c.types).texts.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TypeList,
    testing::Values(
        // An empty list means the whole table.
        TypesCase{"empty", {}, true, true, true, true},
        TypesCase{"code128", {128}, true, false, true, false},
        TypesCase{"qr", {64}, false, true, false, true},
        TypesCase{"code128_repeated", {128, 128}, true, false, true, false},
        TypesCase{"unknown_numbers_skipped", {7, 128, 1000}, true, false, true, false},
        // No known number: zbar enables nothing, zxing-cpp tries every format.
        TypesCase{"only_unknown", {39}, true, true, false, false},
        // Interleaved 2 of 5 is in zxing-cpp's table only.
        TypesCase{"itf", {25}, false, false, false, false},
        TypesCase{"ean_upc", {13, 8, 12, 9}, false, false, false, false}),
    [](const testing::TestParamInfo<TypesCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Code 128 check values.

// "lorvane" with its check character replaced by the first data character
// ('l', value 76): a symbol that no decoder may accept.
cv::Mat wrong_check_symbol() {
    std::vector<bool> modules = lorvane_test::code128_modules("lorvane");
    const size_t check_start = modules.size() - 13 - 11;  // the stop pattern is 13 modules
    std::copy(modules.begin() + 11, modules.begin() + 22, modules.begin() + check_start);
    return lorvane_test::render_linear(modules);
}
constexpr int kWrongCheck = 'l' - 32;

TEST(CheckValues, ReadableSymbolReportsItsCheckCharacter) {
    const int check = set_b_check("lorvane");
    for (const cv::Mat& image : {lorvane_test::render_code128("lorvane"),
                                 rotated(lorvane_test::render_code128("lorvane"), 180)}) {
        const Decoded by_zxing = zxing(image);
        EXPECT_EQ(by_zxing.texts, std::vector<std::string>{"lorvane"});
        ASSERT_FALSE(by_zxing.checks.empty());
        EXPECT_EQ(by_zxing.checks.back(), check);
        // zbar reads the symbol forwards or backwards; either way it keeps the check.
        const Decoded by_zbar = zbar(image);
        EXPECT_EQ(by_zbar.texts, std::vector<std::string>{"lorvane"});
        EXPECT_EQ(by_zbar.checks, std::vector<int>{check});
    }
}

TEST(CheckValues, WrongCheckCharacterIsReportedButNoTextIsGiven) {
    ASSERT_NE(kWrongCheck, set_b_check("lorvane"));
    for (const cv::Mat& image : {wrong_check_symbol(), rotated(wrong_check_symbol(), 180)}) {
        const Decoded by_zbar = zbar(image);
        EXPECT_TRUE(by_zbar.texts.empty());
        EXPECT_EQ(by_zbar.checks, std::vector<int>{kWrongCheck});

        // One value for every row and direction that reached the checksum test.
        const Decoded by_zxing = zxing(image);
        EXPECT_EQ(by_zxing.texts, std::vector<std::string>{""});
        EXPECT_GT(by_zxing.checks.size(), 1u);
        EXPECT_TRUE(std::all_of(by_zxing.checks.begin(), by_zxing.checks.end(),
                                [](int value) { return value == kWrongCheck; }));
    }
}

TEST(CheckValues, NoneWithoutTheCode128Reader) {
    const cv::Mat image = lorvane_test::render_code128("lorvane");
    EXPECT_TRUE(zxing(image, {64}).checks.empty());
    EXPECT_TRUE(zbar(image, {64}).checks.empty());
    EXPECT_TRUE(zbar(image, {39}).checks.empty());
    // A type list of unknown numbers runs every zxing-cpp reader, Code 128's too.
    const Decoded all_formats = zxing(image, {39});
    ASSERT_FALSE(all_formats.checks.empty());
    EXPECT_EQ(all_formats.checks.back(), set_b_check("lorvane"));
}

TEST(CheckValues, NothingPassesFromOneZxingCallToTheNext) {
    EXPECT_FALSE(zxing(wrong_check_symbol()).checks.empty());
    // Values a read left behind (as one ended by an exception would) are dropped too.
    push_code128_check_code(55);
    EXPECT_TRUE(zxing(white_canvas(200, 80)).checks.empty());
    EXPECT_EQ(code128_check_code_count(), 0);
}

// ---------------------------------------------------------------------------
// Characters above 127 (FNC4). zbar used to drop their high bit, so a Latin-1
// text came back as ASCII that the acceptance check passed.

struct ExtendedCase {
    const char* name;
    std::string latin1;  // the data, one byte a character
};

void PrintTo(const ExtendedCase& c, std::ostream* os) {
    *os << c.name;
}

class ExtendedCode128 : public testing::TestWithParam<ExtendedCase> {};

TEST_P(ExtendedCode128, ZbarGivesTheBytesTheSymbolHolds) {
    const std::string& data = GetParam().latin1;
    const cv::Mat symbol = lorvane_test::render_code128(data);
    for (const cv::Mat& image : {symbol, rotated(symbol, 180)}) {
        EXPECT_EQ(zbar(image).texts, std::vector<std::string>{data});
    }
}

// zint's code values for each text are in the comments: 100 is FNC4 in code
// set B, 101 in code set A.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtendedCode128,
    testing::Values(
        // B, one FNC4 before each extended character, C for the digits.
        ExtendedCase{"one_fnc4_each",
                     "\xf3\xf3\xf3\xf3"
                     "1234\xf3\xf3"
                     "ab\xf3zz"},
        ExtendedCase{"one_among_ascii",
                     "AB\xe9"
                     "CD12"},
        // A: FNC4 (101) before control characters gives 0x80 and up.
        ExtendedCase{"set_a_controls",
                     "\x80\x81"
                     "ABC"},
        // Two FNC4 latch: eight extended characters after 100 100.
        ExtendedCase{"latched", std::string(8, '\xe9')},
        // Latched, one FNC4 leaves the next character (a) unextended.
        ExtendedCase{"plain_inside_latch", std::string(6, '\xe9') + "a" + std::string(5, '\xe9')},
        // Latched, then 100 100 again ends the latch.
        ExtendedCase{"latch_ended", std::string(6, '\xe9') + "abcdefgh"},
        // The same text without FNC4 stays as it was.
        ExtendedCase{"ascii_only", "ssss1234ssabszz"}),
    [](const testing::TestParamInfo<ExtendedCase>& info) { return info.param.name; });

// The sample's text file holds UTF-8; the symbol holds the same characters as
// Latin-1 bytes.
std::string utf8_to_latin1(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if ((byte == 0xc2 || byte == 0xc3) && i + 1 < utf8.size()) {
            out += static_cast<char>(((byte & 0x03) << 6) | (utf8[++i] & 0x3f));
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

TEST(ExtendedCode128, SampleTextIsReadWholeAndRefused) {
    const fs::path image_path =
        fs::path(LORVANE_SHARED_DIR) / "testdata" / "code128" / "set-1" / "6.png";
    if (!fs::exists(image_path)) GTEST_SKIP() << "no sample " << image_path;
    fs::path text_path = image_path;
    const std::string expected =
        utf8_to_latin1(read_text_file(text_path.replace_extension(".txt")));
    ASSERT_EQ(expected,
              "\xf3\xf3\xf3\xf3"
              "1234\xf3\xf3"
              "ab\xf3zz");

    const Decoded by_zbar = zbar(cv::imread(image_path.string(), cv::IMREAD_COLOR));
    ASSERT_EQ(by_zbar.texts, std::vector<std::string>{expected});
    EXPECT_FALSE(check_barcode_text(by_zbar.texts[0]));
}

// The C to B switch of a text like "9987/50.AA": digit pairs, then set B
// characters, each read as what it is.
TEST(CodeSetSwitch, DigitPairsThenSetBCharacters) {
    for (const char* text : {"9987/50.AA", "998712-AB", "12345678ab"}) {
        const cv::Mat image = lorvane_test::render_code128(text);
        EXPECT_EQ(zbar(image).texts, std::vector<std::string>{text});
        EXPECT_EQ(zxing(image).texts, std::vector<std::string>{text});
    }
}

// ---------------------------------------------------------------------------
// Symbols that only one row of pixels shows. zxing-cpp 2.3 wants two rows
// that agree by default, and dropped these.

struct OneRowCase {
    const char* name;
    cv::Mat (*make)();
};

void PrintTo(const OneRowCase& c, std::ostream* os) {
    *os << c.name;
}

// Bars one pixel high in the middle of a white margin.
cv::Mat one_pixel_high_bars() {
    RenderOptions options;
    options.bar_height_px = 1;
    return lorvane_test::render_code128("lorvane", options);
}

// A crop of two rows: the bars, then white.
cv::Mat two_row_crop() {
    const cv::Mat image = one_pixel_high_bars();
    return image(cv::Rect(0, image.rows / 2, image.cols, 2)).clone();
}

// Bars 21 pixels high whose first bar (that of the start character) is
// missing on every row but the middle one.
cv::Mat start_bar_cut_but_on_one_row() {
    RenderOptions options;
    options.bar_height_px = 21;
    cv::Mat image = lorvane_test::render_code128("lorvane", options);
    const int margin = options.quiet_zone_modules * options.module_px;
    for (int y = margin; y < margin + options.bar_height_px; ++y) {
        if (y == margin + options.bar_height_px / 2) continue;
        image(cv::Rect(margin, y, 2 * options.module_px, 1)).setTo(cv::Scalar::all(255));
    }
    return image;
}

class OneRowSymbol : public testing::TestWithParam<OneRowCase> {};

TEST_P(OneRowSymbol, IsReadByZxing) {
    EXPECT_EQ(zxing(GetParam().make()).texts, std::vector<std::string>{"lorvane"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneRowSymbol,
    testing::Values(OneRowCase{"one_pixel_high", one_pixel_high_bars},
                    OneRowCase{"two_row_crop", two_row_crop},
                    OneRowCase{"damaged_but_on_one_row", start_bar_cut_but_on_one_row}),
    [](const testing::TestParamInfo<OneRowCase>& info) { return info.param.name; });

// The read ends at the first valid row: the row that gave the text is the
// last (here the only) one to report a check value.
TEST(DecodeZxing, ReadEndsAtTheFirstValidRow) {
    const Decoded by_zxing = zxing(lorvane_test::render_code128("lorvane"));
    EXPECT_EQ(by_zxing.texts, std::vector<std::string>{"lorvane"});
    EXPECT_EQ(by_zxing.checks, std::vector<int>{set_b_check("lorvane")});
}

// ---------------------------------------------------------------------------
// The luminance zxing-cpp reads: its own weights of red, green and blue, which
// for about 2 % of colours differ by one level from OpenCV's grey.

struct LumCase {
    cv::Vec3b bgr;
    int zxing;   // (306 R + 601 G + 117 B + 512) >> 10
    int opencv;  // cv::cvtColor's grey of the same colour
};

const LumCase kLumCases[] = {
    {{160, 60, 67}, 74, 73},     {{70, 90, 193}, 118, 119},   {{0, 0, 92}, 27, 28},
    {{128, 128, 128}, 128, 128}, {{255, 255, 255}, 255, 255},
};

// One column of each colour, as a view into a wider matrix.
cv::Mat lum_test_colours(cv::Mat& parent) {
    const int count = static_cast<int>(std::size(kLumCases));
    parent = cv::Mat(3, count + 5, CV_8UC3, cv::Scalar::all(7));
    cv::Mat view = parent(cv::Rect(2, 1, count, 2));
    for (int i = 0; i < count; ++i) view.col(i).setTo(kLumCases[i].bgr);
    return view;
}

TEST(ZxingLuminance, UsesZxingWeightsOnBlueGreenRedBytes) {
    cv::Mat parent;
    const cv::Mat colour = lum_test_colours(parent);
    cv::Mat with_alpha;
    cv::cvtColor(colour, with_alpha, cv::COLOR_BGR2BGRA);
    // Alpha is not read.
    std::vector<cv::Mat> planes;
    cv::split(with_alpha, planes);
    planes[3].setTo(0);
    cv::merge(planes, with_alpha);

    cv::Mat opencv_grey;
    cv::cvtColor(colour, opencv_grey, cv::COLOR_BGR2GRAY);
    for (const cv::Mat& image : {colour, with_alpha}) {
        cv::Mat luminance;
        ASSERT_TRUE(zxing_luminance(image, luminance));
        ASSERT_EQ(luminance.type(), CV_8UC1);
        ASSERT_EQ(luminance.size(), colour.size());
        for (int y = 0; y < luminance.rows; ++y) {
            for (int x = 0; x < luminance.cols; ++x) {
                const LumCase& c = kLumCases[x];
                EXPECT_EQ(luminance.at<uchar>(y, x), c.zxing) << x;
                EXPECT_EQ(opencv_grey.at<uchar>(y, x), c.opencv) << x;
            }
        }
    }
}

// Rows of 16 pixels are done together, the rest one by one: every pixel of
// random colours, in views of 3 and 4 channels, matches zxing-cpp's formula.
TEST(ZxingLuminance, EveryPixelMatchesZxingsFormula) {
    for (int type : {CV_8UC3, CV_8UC4}) {
        cv::Mat parent(9, 60, type);
        cv::randu(parent, cv::Scalar::all(0), cv::Scalar::all(256));
        const cv::Mat view = parent(cv::Rect(3, 2, 37, 6));
        cv::Mat luminance;
        ASSERT_TRUE(zxing_luminance(view, luminance));
        for (int y = 0; y < view.rows; ++y) {
            const uchar* pixel = view.ptr<uchar>(y);
            for (int x = 0; x < view.cols; ++x, pixel += view.channels()) {
                ASSERT_EQ(luminance.at<uchar>(y, x), ZXing::RGBToLum(pixel[2], pixel[1], pixel[0]))
                    << "channels " << view.channels() << " at " << x << "," << y;
            }
        }
    }
}

TEST(ZxingLuminance, GreyIsTakenAsItIsAndOtherImagesAreRefused) {
    cv::Mat grey(4, 6, CV_8UC1, cv::Scalar(91));
    cv::Mat luminance;
    ASSERT_TRUE(zxing_luminance(grey, luminance));
    EXPECT_EQ(luminance.data, grey.data);

    const cv::Mat kept(1, 1, CV_8UC1, cv::Scalar(5));
    for (const cv::Mat& refused : {cv::Mat(), cv::Mat(4, 4, CV_8UC2, cv::Scalar::all(0)),
                                   cv::Mat(4, 4, CV_16UC3, cv::Scalar::all(0))}) {
        cv::Mat out = kept;
        EXPECT_FALSE(zxing_luminance(refused, out));
        EXPECT_EQ(out.data, kept.data);
    }
}

// ---------------------------------------------------------------------------
// Images of other shapes and types.

TEST(ImageFormats, GreyImageIsReadWithoutConversion) {
    cv::Mat grey;
    cv::cvtColor(lorvane_test::render_code128("lorvane"), grey, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(zxing(grey).texts, std::vector<std::string>{"lorvane"});
    EXPECT_EQ(zbar(grey).texts, std::vector<std::string>{"lorvane"});
}

TEST(ImageFormats, BgraImageIsRead) {
    cv::Mat bgra;
    cv::cvtColor(lorvane_test::render_code128("lorvane"), bgra, cv::COLOR_BGR2BGRA);
    EXPECT_EQ(zxing(bgra).texts, std::vector<std::string>{"lorvane"});
    EXPECT_EQ(zbar(bgra).texts, std::vector<std::string>{"lorvane"});
}

// A region of a larger matrix has gaps between its rows; the grey one used to
// reach zbar as if it had none, so its rows ran on into the parent's pixels
// (here another symbol beside the region).
TEST(ImageFormats, RegionViewsAreReadThroughTheirStride) {
    const cv::Mat symbol = lorvane_test::render_code128("lorvane");
    const cv::Mat beside = lorvane_test::render_code128("other");
    // A width that is no multiple of the region's, so that the gapless
    // misreading meets the other symbol's rows at many offsets.
    cv::Mat parent = white_canvas(symbol.cols * 3 + 37, symbol.rows + 40);
    beside.copyTo(parent(cv::Rect(0, 20, beside.cols, beside.rows)));
    const cv::Rect region(symbol.cols + 23, 20, symbol.cols, symbol.rows);
    symbol.copyTo(parent(region));
    cv::Mat grey_parent;
    cv::cvtColor(parent, grey_parent, cv::COLOR_BGR2GRAY);

    for (const cv::Mat& view : {parent(region), grey_parent(region)}) {
        ASSERT_FALSE(view.isContinuous());
        EXPECT_EQ(zxing(view).texts, std::vector<std::string>{"lorvane"});
        EXPECT_EQ(zbar(view).texts, std::vector<std::string>{"lorvane"});
    }
}

struct UnreadableCase {
    const char* name;
    cv::Mat image;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) {
    *os << c.name;
}

class UnreadableImage : public testing::TestWithParam<UnreadableCase> {};

// Nothing to read, or pixels that are not 8-bit grey or colour: no crash, no
// read beyond the pixels, zxing's one empty text and nothing from zbar.
TEST_P(UnreadableImage, GivesNothing) {
    const Decoded by_zxing = zxing(GetParam().image, {});
    EXPECT_EQ(by_zxing.texts, std::vector<std::string>{""});
    EXPECT_TRUE(by_zxing.checks.empty());
    const Decoded by_zbar = zbar(GetParam().image, {});
    EXPECT_TRUE(by_zbar.texts.empty());
    EXPECT_TRUE(by_zbar.checks.empty());
}

cv::Mat converted(int type) {
    cv::Mat grey, out;
    cv::cvtColor(lorvane_test::render_code128("lorvane"), grey, cv::COLOR_BGR2GRAY);
    if (CV_MAT_CN(type) == 1) {
        grey.convertTo(out, type);
    } else {
        std::vector<cv::Mat> planes(static_cast<size_t>(CV_MAT_CN(type)), grey);
        cv::merge(planes, out);
        out.convertTo(out, type);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Images, UnreadableImage,
    testing::Values(UnreadableCase{"empty", cv::Mat()},
                    UnreadableCase{"empty_colour", cv::Mat(0, 0, CV_8UC3)},
                    UnreadableCase{"one_pixel", cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(0))},
                    UnreadableCase{"one_grey_pixel", cv::Mat(1, 1, CV_8UC1, cv::Scalar(255))},
                    UnreadableCase{"one_row", cv::Mat(1, 300, CV_8UC3, cv::Scalar::all(0))},
                    UnreadableCase{"sixteen_bit", converted(CV_16UC1)},
                    UnreadableCase{"float_colour", converted(CV_32FC3)},
                    UnreadableCase{"two_channels", converted(CV_8UC2)},
                    UnreadableCase{"three_dimensions",
                                   cv::Mat(std::vector<int>{4, 4, 4}, CV_8UC1, cv::Scalar(0))}),
    [](const testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });

TEST(DecodeBoth, NullArgumentsAreRefused) {
    cv::Mat image = lorvane_test::render_code128("lorvane");
    std::vector<std::string> texts;
    std::vector<int> checks, types{128};
    for (Decoder decoder : {decode_zxing, decode_zbar}) {
        decoder(nullptr, &texts, &checks, &types);
        decoder(&image, nullptr, &checks, &types);
        decoder(&image, &texts, nullptr, &types);
        decoder(&image, &texts, &checks, nullptr);
    }
    EXPECT_TRUE(texts.empty());
    EXPECT_TRUE(checks.empty());
}

// ---------------------------------------------------------------------------
// Real samples: each image beside its expected text.

struct SampleFolder {
    const char* name;
    int files;
    // What each adapter reads at least (measured).
    int zxing_min, zbar_min;
};

void PrintTo(const SampleFolder& c, std::ostream* os) {
    *os << c.name;
}

class RealSamples : public testing::TestWithParam<SampleFolder> {};

TEST_P(RealSamples, AreReadAsMeasured) {
    const fs::path folder = fs::path(LORVANE_SHARED_DIR) / "testdata" / "code128" / GetParam().name;
    if (!fs::is_directory(folder)) GTEST_SKIP() << "no sample folder " << folder;

    std::vector<fs::path> images;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string ext = entry.path().extension().string();
        if (ext == ".png" || ext == ".webp") images.push_back(entry.path());
    }
    std::sort(images.begin(), images.end());
    ASSERT_EQ(static_cast<int>(images.size()), GetParam().files);

    int zxing_read = 0, zbar_read = 0;
    std::printf("%-10s %-6s %-6s %s\n", GetParam().name, "zxing", "zbar", "expected");
    for (const fs::path& path : images) {
        const cv::Mat image = cv::imread(path.string(), cv::IMREAD_COLOR);
        ASSERT_FALSE(image.empty()) << path;
        fs::path expected_path = path;
        const std::string expected = read_text_file(expected_path.replace_extension(".txt"));
        const bool by_zxing = has_text(zxing(image), expected);
        const bool by_zbar = has_text(zbar(image), expected);
        zxing_read += by_zxing;
        zbar_read += by_zbar;
        std::printf("%-10s %-6s %-6s %s\n", path.filename().string().c_str(),
                    by_zxing ? "yes" : "-", by_zbar ? "yes" : "-", expected.c_str());
    }
    std::printf("%-10s %d/%zu   %d/%zu\n", "read", zxing_read, images.size(), zbar_read,
                images.size());
    EXPECT_GE(zxing_read, GetParam().zxing_min);
    EXPECT_GE(zbar_read, GetParam().zbar_min);
}

INSTANTIATE_TEST_SUITE_P(Code128, RealSamples,
                         testing::Values(SampleFolder{"set-1", 6, 5, 5},
                                         SampleFolder{"set-2", 14, 14, 13},
                                         SampleFolder{"set-3", 2, 2, 2}),
                         [](const testing::TestParamInfo<SampleFolder>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// ---------------------------------------------------------------------------
// Text narrowing and acceptance.

struct NarrowCase {
    const char* name;
    std::wstring wide;
    std::string narrow;
};

void PrintTo(const NarrowCase& c, std::ostream* os) {
    *os << c.name;
}

class WstringToString : public testing::TestWithParam<NarrowCase> {};

TEST_P(WstringToString, Narrows) {
    EXPECT_EQ(wstring_to_string(GetParam().wide), GetParam().narrow);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WstringToString,
    testing::Values(NarrowCase{"ascii", L"1Z-999aa 10!~", "1Z-999aa 10!~"},
                    NarrowCase{"empty", L"", ""},
                    NarrowCase{"ends_at_nul", std::wstring(L"ab\0cd", 5), "ab"},
                    NarrowCase{"cut_after_255", std::wstring(300, L'x'), std::string(255, 'x')},
                    NarrowCase{"exactly_255", std::wstring(255, L'7'), std::string(255, '7')},
                    // In the "C" locale of the tests nothing above U+007F narrows, and
                    // formatted printing then prints nothing at all.
                    NarrowCase{"unnarrowable_in_c_locale", L"ab\u00e9cd", ""}),
    [](const testing::TestParamInfo<NarrowCase>& info) { return info.param.name; });

struct AcceptCase {
    const char* name;
    std::string text;
    bool accepted;
};

void PrintTo(const AcceptCase& c, std::ostream* os) {
    *os << c.name;
}

class CheckBarcodeText : public testing::TestWithParam<AcceptCase> {};

TEST_P(CheckBarcodeText, AcceptsOnlyWaybillTexts) {
    EXPECT_EQ(check_barcode_text(GetParam().text), GetParam().accepted) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckBarcodeText,
    testing::Values(AcceptCase{"six", "AB12cd", true}, AcceptCase{"five", "AB12c", false},
                    AcceptCase{"thirty_two", std::string(32, 'Q'), true},
                    AcceptCase{"thirty_three", std::string(33, 'Q'), false},
                    AcceptCase{"hyphens", "------", true},
                    AcceptCase{"tracking_number", "1Z999AA10123456784", true},
                    AcceptCase{"underscore", "ABC_123", false},
                    AcceptCase{"space_inside", "CA 859 2-37", false},
                    AcceptCase{"space_leading", " ABC123", false}, AcceptCase{"empty", "", false},
                    AcceptCase{"line_feed_after", "ABC123\n", false},
                    AcceptCase{"nul_inside",
                               std::string("ABC\0"
                                           "123",
                                           7),
                               false},
                    AcceptCase{"high_byte", "ABC123\xC3\xA9", false},
                    AcceptCase{"byte_0x80",
                               "ABC\x80"
                               "123",
                               false},
                    AcceptCase{"other_punctuation", "ABC.123", false}),
    [](const testing::TestParamInfo<AcceptCase>& info) { return info.param.name; });

}  // namespace
