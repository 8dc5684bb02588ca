/*
 * Turns data into test images in two steps: libzint encodes it into modules, then OpenCV draws
 * each module as a square or bar of whole pixels. Settings are written to the symbol between
 * new_symbol and encode, because zint reads them while encoding. QR Codes are drawn from the
 * module grid, while Code 128 passes through a plain list of modules that a caller can also build
 * or change itself. A finished image can then be warped onto a larger canvas. No state is kept
 * between calls.
 */
#include "zint_render.h"

#include <zint.h>

#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace lorvane_test {
namespace {

using SymbolPtr = std::unique_ptr<zint_symbol, decltype(&ZBarcode_Delete)>;

SymbolPtr new_symbol(int symbology) {
    // The deleter travels with the pointer, so the symbol is freed even when encode throws.
    SymbolPtr symbol(ZBarcode_Create(), &ZBarcode_Delete);
    if (!symbol) throw std::runtime_error("zint: out of memory");
    symbol->symbology = symbology;
    return symbol;
}

void encode(zint_symbol& symbol, const std::string& data) {
    // The length is passed along so that data containing NUL bytes is not cut short.
    const int result = ZBarcode_Encode(&symbol, reinterpret_cast<const unsigned char*>(data.data()),
                                       static_cast<int>(data.size()));
    // Results below ZINT_ERROR are warnings that still leave a usable symbol.
    if (result >= ZINT_ERROR) {
        throw std::runtime_error(std::string("zint cannot encode \"") + data +
                                 "\": " + symbol.errtxt);
    }
}

// zint stores each row of the symbol as a bit set, eight modules a byte.
bool module_is_set(const zint_symbol& symbol, int row, int column) {
    // Column 10, for example, is bit 2 of byte 1, counted from the lowest bit.
    return (symbol.encoded_data[row][column >> 3] >> (column & 7)) & 1;
}

cv::Mat render_matrix(const zint_symbol& symbol, const RenderOptions& options) {
    const int quiet = options.quiet_zone_modules;
    // The grid starts with one pixel a module and its margin included: 25 modules with a quiet
    // zone of 10 make 45.
    cv::Mat modules(symbol.rows + 2 * quiet, symbol.width + 2 * quiet, CV_8UC1, cv::Scalar(255));
    for (int row = 0; row < symbol.rows; ++row) {
        for (int column = 0; column < symbol.width; ++column) {
            if (module_is_set(symbol, row, column))
                modules.at<uchar>(row + quiet, column + quiet) = 0;
        }
    }
    cv::Mat grey, image;
    // The empty size makes resize use the scale factors, and nearest-neighbour keeps module edges
    // sharp without grey pixels.
    cv::resize(modules, grey, {}, options.module_px, options.module_px, cv::INTER_NEAREST);
    cv::cvtColor(grey, image, cv::COLOR_GRAY2BGR);
    return image;
}

}  // namespace

std::vector<bool> code128_modules(const std::string& data) {
    SymbolPtr symbol = new_symbol(BARCODE_CODE128);
    encode(*symbol, data);
    std::vector<bool> modules(static_cast<size_t>(symbol->width));
    for (int column = 0; column < symbol->width; ++column) {
        modules[static_cast<size_t>(column)] = module_is_set(*symbol, 0, column);
    }
    return modules;
}

cv::Mat render_linear(const std::vector<bool>& modules, const RenderOptions& options) {
    const int width = static_cast<int>(modules.size()) + 2 * options.quiet_zone_modules;
    const int margin = options.quiet_zone_modules * options.module_px;
    cv::Mat image(options.bar_height_px + 2 * margin, width * options.module_px, CV_8UC3,
                  cv::Scalar::all(255));
    for (size_t i = 0; i < modules.size(); ++i) {
        if (!modules[i]) continue;
        // With the defaults, module 0 starts at x = 30, right after the margin.
        const int x = (static_cast<int>(i) + options.quiet_zone_modules) * options.module_px;
        image(cv::Rect(x, margin, options.module_px, options.bar_height_px))
            .setTo(cv::Scalar::all(0));
    }
    return image;
}

cv::Mat render_code128(const std::string& data, const RenderOptions& options) {
    return render_linear(code128_modules(data), options);
}

cv::Mat render_qr(const std::string& data, const QrOptions& qr, const RenderOptions& render) {
    SymbolPtr symbol = new_symbol(BARCODE_QRCODE);
    // GS1 takes precedence when raw_bytes is set as well.
    symbol->input_mode = qr.gs1 ? GS1_MODE : (qr.raw_bytes ? DATA_MODE : UNICODE_MODE);
    symbol->eci = qr.eci;
    symbol->option_1 = qr.ecc_level > 0 ? qr.ecc_level : -1;
    symbol->option_2 = qr.version;
    if (qr.structured_append_count > 0) {
        symbol->structapp.index = qr.structured_append_index;
        symbol->structapp.count = qr.structured_append_count;
        if (qr.structured_append_parity >= 0) {
            // zint takes the parity as decimal text in the id field, so 60 is passed as the
            // characters 6 and 0.
            const std::string id = std::to_string(qr.structured_append_parity);
            std::strncpy(symbol->structapp.id, id.c_str(), sizeof symbol->structapp.id - 1);
        }
    }
    encode(*symbol, data);
    return render_matrix(*symbol, render);
}

void place_symbol(const cv::Mat& symbol, const std::array<cv::Point2f, 4>& corners,
                  cv::Mat& canvas) {
    const float w = static_cast<float>(symbol.cols), h = static_cast<float>(symbol.rows);
    // Clockwise from the top left, matching the order of corners; another order would twist or
    // mirror the symbol.
    const cv::Point2f from[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    const cv::Mat transform = cv::getPerspectiveTransform(from, corners.data());
    // The canvas must already have the symbol's pixel type, or OpenCV would allocate a new one and
    // lose its content.
    cv::warpPerspective(symbol, canvas, transform, canvas.size(), cv::INTER_LINEAR,
                        cv::BORDER_TRANSPARENT);
}

}  // namespace lorvane_test
