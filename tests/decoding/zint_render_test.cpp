/*
 * Checks rendered barcodes in two ways. A Code 128 module row is drawn and measured against its
 * options down to single pixels, while QR symbols go through decode_zxing and are compared by the
 * text that comes back. The QR cases are parameters of one test body: small builders each fill a
 * QrOptions, and the suite instantiation joins it with the data and the expected text. A last test
 * covers data that cannot be encoded.
 */
#include "zint_render.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "decoders.h"

namespace {

using lorvane_test::QrOptions;
using lorvane_test::RenderOptions;

TEST(ZintRender, Code128HasExactModulesAndQuietZone) {
    const std::vector<bool> modules = lorvane_test::code128_modules("lorvane");
    // Start, seven data characters and the check character of 11 modules, a
    // stop pattern of 13.
    ASSERT_EQ(modules.size(), 9u * 11u + 13u);
    EXPECT_TRUE(modules.front());
    EXPECT_TRUE(modules.back());

    RenderOptions options;
    options.module_px = 4;
    options.quiet_zone_modules = 5;
    options.bar_height_px = 30;
    const cv::Mat image = lorvane_test::render_linear(modules, options);
    EXPECT_EQ(image.type(), CV_8UC3);
    // 112 modules plus a quiet zone of 5 on both sides, at 4 pixels each: (112 + 10) * 4 = 488.
    EXPECT_EQ(image.cols, static_cast<int>(modules.size() + 10) * 4);
    EXPECT_EQ(image.rows, 30 + 2 * 5 * 4);
    // The quiet zone fills columns 0 to 19 (5 * 4 pixels), so column 20 is the first pixel of the
    // first bar.
    EXPECT_EQ(image.at<cv::Vec3b>(image.rows / 2, 19), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(image.at<cv::Vec3b>(image.rows / 2, 20), cv::Vec3b(0, 0, 0));
}

struct QrCase {
    const char* name;
    std::string data;
    QrOptions qr;
    std::string read_as;  // what zxing-cpp reads, in plain text
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of QrCase.
void PrintTo(const QrCase& c, std::ostream* os) {
    *os << c.name;
}

class ZintRenderQr : public testing::TestWithParam<QrCase> {};

TEST_P(ZintRenderQr, IsReadBack) {
    RenderOptions render;
    render.module_px = 4;
    render.quiet_zone_modules = 4;
    cv::Mat image = lorvane_test::render_qr(GetParam().data, GetParam().qr, render);
    std::vector<std::string> texts;
    // The braces give types one element of value 64, not 64 elements.
    std::vector<int> checks, types{64};
    decode_zxing(&image, &texts, &checks, &types);
    EXPECT_EQ(texts, std::vector<std::string>{GetParam().read_as});
}

QrOptions with_eci(int eci) {
    QrOptions qr;
    qr.eci = eci;
    return qr;
}
QrOptions gs1() {
    QrOptions qr;
    qr.gs1 = true;
    return qr;
}
QrOptions part(int index, int count) {
    QrOptions qr;
    qr.structured_append_index = index;
    qr.structured_append_count = count;
    qr.structured_append_parity = 77;
    return qr;
}

INSTANTIATE_TEST_SUITE_P(
    Options, ZintRenderQr,
    testing::Values(QrCase{"plain", "LORVANE-QR", {}, "LORVANE-QR"},
                    QrCase{"eci_utf8", "LORVANE", with_eci(26), "LORVANE"},
                    QrCase{"gs1", "[01]09501101530003", gs1(), "0109501101530003"},
                    QrCase{"structured_append", "PART1", part(1, 2), "PART1"}),
    [](const testing::TestParamInfo<QrCase>& info) { return info.param.name; });

TEST(ZintRender, EncodingFailureThrows) {
    QrOptions qr;
    qr.gs1 = true;
    EXPECT_THROW(lorvane_test::render_qr("not gs1", qr), std::runtime_error);
}

}  // namespace
