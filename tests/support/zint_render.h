// Test images of barcode symbols, encoded by libzint and drawn module by
// module, so that module width and quiet zone are exact.
//
// All images are 8-bit, three channels (blue-green-red), black modules on a
// white background. Encoding failures throw std::runtime_error with zint's
// message.
#pragma once

#include <array>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace lorvane_test {

struct RenderOptions {
    int module_px = 3;            // width (and height) of one module, in pixels
    int quiet_zone_modules = 10;  // white margin on every side, in modules
    int bar_height_px = 100;      // height of the bars of a linear symbol
};

struct QrOptions {
    int eci = 0;                      // ECI designator to write; 0 writes none
    bool gs1 = false;                 // data in GS1 bracket notation, e.g. "[01]09501101530003"
    bool raw_bytes = false;           // encode the bytes as given; otherwise the data is UTF-8 text
    int ecc_level = 0;                // 1 to 4 for L, M, Q, H; 0 leaves zint's choice
    int version = 0;                  // 1 to 40; 0 leaves zint's choice
    int structured_append_index = 0;  // 1-based position in the sequence
    int structured_append_count = 0;  // 2 to 16 makes a structured-append part
    int structured_append_parity = -1;  // 0 to 255; -1 lets zint derive it from the data
};

// The modules of a Code 128 symbol of `data`, left to right, true for a bar,
// from the start character to the end of the stop pattern (no quiet zone).
// zint chooses the code sets and adds the check character.
std::vector<bool> code128_modules(const std::string& data);

// Draws one row of modules (as from code128_modules) as a linear symbol.
cv::Mat render_linear(const std::vector<bool>& modules, const RenderOptions& options = {});

// render_linear(code128_modules(data), options).
cv::Mat render_code128(const std::string& data, const RenderOptions& options = {});

// A QR Code symbol; `render.bar_height_px` is not used.
cv::Mat render_qr(const std::string& data, const QrOptions& qr = {},
                  const RenderOptions& render = {});

// Warps `symbol` (the whole image, quiet zone included) onto `canvas` so that
// its top-left, top-right, bottom-right and bottom-left corners land on
// `corners`; canvas pixels outside the warped symbol stay as they were.
void place_symbol(const cv::Mat& symbol, const std::array<cv::Point2f, 4>& corners,
                  cv::Mat& canvas);

}  // namespace lorvane_test
