#include "decoders.h"

#include <zbar.h>

#include <cstdio>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "BarcodeFormat.h"
#include "GlobalHistogramBinarizer.h"
#include "ImageView.h"
#include "MultiFormatReader.h"
#include "ReaderOptions.h"
#include "Utf.h"
#include "code128_check_codes.h"

namespace {

struct SymbologyEntry {
    int type;  // zbar's number, the callers' name for the symbology
    ZXing::BarcodeFormat zxing_format;
    bool known_to_zbar;
};

// Both adapters' tables; zbar has no Interleaved 2 of 5 here.
const SymbologyEntry kSymbologies[] = {
    {zbar::ZBAR_CODE128, ZXing::BarcodeFormat::Code128, true},
    {zbar::ZBAR_QRCODE, ZXing::BarcodeFormat::QRCode, true},
    {zbar::ZBAR_EAN13, ZXing::BarcodeFormat::EAN13, true},
    {zbar::ZBAR_EAN8, ZXing::BarcodeFormat::EAN8, true},
    {zbar::ZBAR_CODE93, ZXing::BarcodeFormat::Code93, true},
    {zbar::ZBAR_CODABAR, ZXing::BarcodeFormat::Codabar, true},
    {zbar::ZBAR_UPCA, ZXing::BarcodeFormat::UPCA, true},
    {zbar::ZBAR_UPCE, ZXing::BarcodeFormat::UPCE, true},
    {zbar::ZBAR_I25, ZXing::BarcodeFormat::ITF, false},
};

const SymbologyEntry* find_symbology(int type) {
    for (const SymbologyEntry& entry : kSymbologies) {
        if (entry.type == type) return &entry;
    }
    return nullptr;
}

// The formats asked for; empty (zxing-cpp then tries all it supports) when
// `types` names none of the table.
ZXing::BarcodeFormats zxing_formats(const std::vector<int>& types) {
    ZXing::BarcodeFormats formats;
    if (types.empty()) {
        for (const SymbologyEntry& entry : kSymbologies) formats |= entry.zxing_format;
        return formats;
    }
    for (int type : types) {
        if (const SymbologyEntry* entry = find_symbology(type)) formats |= entry->zxing_format;
    }
    return formats;
}

// zxing-cpp 2.3's defaults, brought back to those of the 1.1 series that this
// system was made with: plain text as decoded (no human-readable GS1 form), no
// Code 39 extended mode, no Codabar start and stop characters, no Code 39
// check digit (2.3's default too), and a linear symbol read on one row is
// enough (2.3 wants two, and drops what only one row shows), so the read ends
// at the first valid result. Try-harder and try-rotate stay on.
ZXing::ReaderOptions reader_options(ZXing::BarcodeFormats formats) {
    ZXing::ReaderOptions options;
    options.setFormats(formats);
    options.setTryHarder(true);
    options.setTryRotate(true);
    options.setIsPure(false);
    options.setMinLineCount(1);
    options.setTryCode39ExtendedMode(false);
    // Deprecated in 2.3 but still honoured; the default became "on".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    options.setReturnCodabarStartEnd(false);
#pragma GCC diagnostic pop
    options.setTextMode(ZXing::TextMode::Plain);
    return options;
}

// 8-bit images of one, three or four channels. Other depths and channel
// counts are refused: read as bytes of grey they would give wrong pixels, or
// bytes past a row's end.
bool readable_pixels(const cv::Mat& image) {
    if (image.empty() || image.dims != 2 || image.depth() != CV_8U) return false;
    const int channels = image.channels();
    return channels == 1 || channels == 3 || channels == 4;
}

// zbar's grey pixels: converted with OpenCV's weights when the image has colour.
bool grey_pixels(const cv::Mat& image, cv::Mat& grey) {
    if (!readable_pixels(image)) return false;
    switch (image.channels()) {
        case 1:
            grey = image;
            return true;
        case 3:
            cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
            return true;
        case 4:
            cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
            return true;
        default:
            return false;
    }
}

std::string read_with_zxing(const ZXing::MultiFormatReader& reader,
                            const ZXing::ReaderOptions& options, const cv::Mat& image) {
    cv::Mat luminance;
    if (!zxing_luminance(image, luminance)) return {};
    // The view keeps the row stride, so a region of a larger matrix reads right.
    ZXing::ImageView view(luminance.data, luminance.cols, luminance.rows, ZXing::ImageFormat::Lum,
                          static_cast<int>(luminance.step[0]));
    ZXing::GlobalHistogramBinarizer binarizer(view);
    // A barcode from MultiFormatReader does not know the options' text mode.
    return reader.read(binarizer).text(options.textMode());
}

// zxing-cpp's luminance of a row of blue-green-red(-alpha) pixels; alpha is
// not read. Sixteen pixels at a time where OpenCV has 128-bit vectors (a plain
// loop took about four times as long as OpenCV's own grey conversion), the
// rest one by one, with the same integer arithmetic throughout.
template <int Channels>
void luminance_row(const uchar* in, uchar* out, int width) {
    int x = 0;
#if CV_SIMD128
    const cv::v_uint16x8 red_weight = cv::v_setall_u16(306);
    const cv::v_uint16x8 green_weight = cv::v_setall_u16(601);
    const cv::v_uint16x8 blue_weight = cv::v_setall_u16(117);
    const cv::v_uint32x4 rounding = cv::v_setall_u32(0x200);
    auto eight = [&](const cv::v_uint16x8& r, const cv::v_uint16x8& g, const cv::v_uint16x8& b) {
        cv::v_uint32x4 r_lo, r_hi, g_lo, g_hi, b_lo, b_hi;
        cv::v_mul_expand(r, red_weight, r_lo, r_hi);
        cv::v_mul_expand(g, green_weight, g_lo, g_hi);
        cv::v_mul_expand(b, blue_weight, b_lo, b_hi);
        return cv::v_pack((r_lo + g_lo + b_lo + rounding) >> 10,
                          (r_hi + g_hi + b_hi + rounding) >> 10);
    };
    for (; x + 16 <= width; x += 16) {
        cv::v_uint8x16 b, g, r, alpha;
        if constexpr (Channels == 3) {
            cv::v_load_deinterleave(in + 3 * x, b, g, r);
        } else {
            cv::v_load_deinterleave(in + 4 * x, b, g, r, alpha);
        }
        cv::v_uint16x8 b_lo, b_hi, g_lo, g_hi, r_lo, r_hi;
        cv::v_expand(b, b_lo, b_hi);
        cv::v_expand(g, g_lo, g_hi);
        cv::v_expand(r, r_lo, r_hi);
        cv::v_store(out + x, cv::v_pack(eight(r_lo, g_lo, b_lo), eight(r_hi, g_hi, b_hi)));
    }
#endif
    for (; x < width; ++x) {
        const uchar* pixel = in + Channels * x;
        out[x] = ZXing::RGBToLum(pixel[2], pixel[1], pixel[0]);
    }
}

template <int Channels>
cv::Mat colour_luminance(const cv::Mat& image) {
    cv::Mat out(image.rows, image.cols, CV_8UC1);
    for (int y = 0; y < image.rows; ++y) {
        luminance_row<Channels>(image.ptr<uchar>(y), out.ptr<uchar>(y), image.cols);
    }
    return out;
}

void drain_code128_check_codes(std::vector<int>& checks) {
    const int count = code128_check_code_count();
    for (int i = 0; i < count; ++i) checks.push_back(get_code128_check_code(i));
    clear_code128_check_codes();
}

void enable_zbar_symbologies(zbar::ImageScanner& scanner, const std::vector<int>& types) {
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    auto enable = [&scanner](int type) {
        scanner.set_config(static_cast<zbar::zbar_symbol_type_t>(type), zbar::ZBAR_CFG_ENABLE, 1);
    };
    if (types.empty()) {
        for (const SymbologyEntry& entry : kSymbologies) {
            if (entry.known_to_zbar) enable(entry.type);
        }
        return;
    }
    for (int type : types) {
        const SymbologyEntry* entry = find_symbology(type);
        if (entry && entry->known_to_zbar) enable(type);
    }
}

// zbar takes rows x cols bytes from the pixel pointer as the whole image, so
// its pixels must be 8-bit grey with the rows stored without gaps.
bool continuous_grey_pixels(const cv::Mat& image, cv::Mat& grey) {
    if (!grey_pixels(image, grey)) return false;
    if (!grey.isContinuous()) grey = grey.clone();
    return true;
}

}  // namespace

void decode_zxing(cv::Mat* image, std::vector<std::string>* texts, std::vector<int>* checks,
                  std::vector<int>* types) {
    if (image == nullptr || texts == nullptr || checks == nullptr || types == nullptr) return;
    const ZXing::ReaderOptions options = reader_options(zxing_formats(*types));
    const ZXing::MultiFormatReader reader(options);
    clear_code128_check_codes();
    const std::string text = read_with_zxing(reader, options, *image);
    // zxing-cpp 2.3 gives UTF-8; the text goes through the same narrowing as a
    // wide text would.
    texts->push_back(wstring_to_string(ZXing::FromUtf8(text)));
    drain_code128_check_codes(*checks);
}

void decode_zbar(cv::Mat* image, std::vector<std::string>* texts, std::vector<int>* checks,
                 std::vector<int>* types) {
    if (image == nullptr || texts == nullptr || checks == nullptr || types == nullptr) return;
    cv::Mat grey;
    if (!continuous_grey_pixels(*image, grey)) return;
    // The zbar image borrows the pixels: `grey` outlives it, and it outlives
    // the scanner.
    zbar::Image zimage(static_cast<unsigned>(grey.cols), static_cast<unsigned>(grey.rows), "Y800",
                       grey.data, static_cast<unsigned long>(grey.total()));
    zbar::ImageScanner scanner;
    enable_zbar_symbologies(scanner, *types);
    scanner.scan(zimage);
    for (auto symbol = zimage.symbol_begin(); symbol != zimage.symbol_end(); ++symbol) {
        std::string data = symbol->get_data();
        if (!data.empty()) texts->push_back(std::move(data));
    }
    const auto check =
        static_cast<unsigned char>(zbar::zbar_image_scanner_get_code128_check(scanner));
    if (check != 127) checks->push_back(check);
}

bool zxing_luminance(const cv::Mat& image, cv::Mat& luminance) {
    if (!readable_pixels(image)) return false;
    switch (image.channels()) {
        case 1:
            luminance = image;
            break;
        case 3:
            luminance = colour_luminance<3>(image);
            break;
        default:
            luminance = colour_luminance<4>(image);
            break;
    }
    return true;
}

std::string wstring_to_string(std::wstring text) {
    // Formatted printing itself sets the rules: the locale's narrowing, the end
    // at U+0000, and the 255 bytes that fit the buffer with its terminator. A
    // character the locale cannot narrow makes it print nothing.
    char narrowed[256] = {};
    if (std::snprintf(narrowed, sizeof narrowed, "%ls", text.c_str()) < 0) return {};
    return narrowed;
}
