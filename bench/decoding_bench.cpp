// Time of one adapter call on a typical region crop: a Code 128 symbol of
// about 400 x 120 pixels, and a crop of the same size without a barcode.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "decoders.h"
#include "zint_render.h"

namespace {

const cv::Size kCropSize(400, 120);

// A waybill symbol as the region cropper delivers it: resampled to the crop.
cv::Mat code128_crop() {
    lorvane_test::RenderOptions options;
    options.module_px = 2;
    options.quiet_zone_modules = 6;
    options.bar_height_px = 100;
    cv::Mat crop;
    cv::resize(lorvane_test::render_code128("1Z999AA10123456784"), crop, kCropSize, 0, 0,
               cv::INTER_AREA);
    return crop;
}

// Printed-label texture without bars: seeded noise, smoothed.
cv::Mat crop_without_barcode() {
    cv::Mat crop(kCropSize, CV_8UC3);
    cv::RNG rng(20240601);
    rng.fill(crop, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(crop, crop, {0, 0}, 2.0);
    return crop;
}

template <void (*Decode)(cv::Mat*, std::vector<std::string>*, std::vector<int>*, std::vector<int>*)>
void run(benchmark::State& state, cv::Mat image, bool expect_text) {
    std::vector<int> types{128};
    for (auto _ : state) {
        std::vector<std::string> texts;
        std::vector<int> checks;
        Decode(&image, &texts, &checks, &types);
        benchmark::DoNotOptimize(texts.data());
        if (expect_text && (texts.empty() || texts[0].empty())) {
            state.SkipWithError("the symbol was not read");
            break;
        }
    }
}

void BM_decode_zxing_code128(benchmark::State& state) {
    run<decode_zxing>(state, code128_crop(), true);
}
void BM_decode_zxing_no_barcode(benchmark::State& state) {
    run<decode_zxing>(state, crop_without_barcode(), false);
}
void BM_decode_zbar_code128(benchmark::State& state) {
    run<decode_zbar>(state, code128_crop(), true);
}
void BM_decode_zbar_no_barcode(benchmark::State& state) {
    run<decode_zbar>(state, crop_without_barcode(), false);
}

// What decode_zxing reads beside the grey conversion it replaced.
void BM_zxing_luminance(benchmark::State& state) {
    const cv::Mat crop = code128_crop();
    cv::Mat luminance;
    for (auto _ : state) {
        zxing_luminance(crop, luminance);
        benchmark::DoNotOptimize(luminance.data);
    }
}
void BM_opencv_grey(benchmark::State& state) {
    const cv::Mat crop = code128_crop();
    cv::Mat grey;
    for (auto _ : state) {
        cv::cvtColor(crop, grey, cv::COLOR_BGR2GRAY);
        benchmark::DoNotOptimize(grey.data);
    }
}

BENCHMARK(BM_zxing_luminance)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_opencv_grey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_zxing_code128)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_zxing_no_barcode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_zbar_code128)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_zbar_no_barcode)->Unit(benchmark::kMicrosecond);

}  // namespace
