// pipeline_v2 on a 1920 x 1080 photo holding one label, with models that answer at once, so the
// figure is the pipeline's own work (box choice, views, crop_quads, decoder loop, JSON writes).
#include <benchmark/benchmark.h>

#include <memory>

#include <opencv2/imgproc.hpp>

#include "code.h"
#include "decoding/decoders.h"
#include "lorvane_barcode_recognition.h"
#include "model_doubles.h"
#include "zint_render.h"

namespace {

struct Scene {
    cv::Mat photo;
    std::shared_ptr<ScriptedDetector> detector = std::make_shared<ScriptedDetector>();
    std::shared_ptr<ScriptedRegions> regions = std::make_shared<ScriptedRegions>();
};

// A grey photo with a white 800 x 500 label holding a Code 128 of about 400 x 120 pixels.
Scene make_scene(bool readable) {
    Scene scene;
    scene.photo = cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(90, 110, 130));
    cv::randn(scene.photo, cv::Scalar(110, 110, 110), cv::Scalar(25, 25, 25));
    const cv::Rect label(560, 290, 800, 500);
    scene.photo(label).setTo(cv::Scalar::all(245));
    lorvane_test::RenderOptions options;
    options.module_px = 2;
    options.bar_height_px = 90;
    cv::Mat symbol = lorvane_test::render_code128("1Z999AA10123456784", options);
    if (!readable) cv::GaussianBlur(symbol, symbol, cv::Size(0, 0), 6.0);
    const cv::Rect at(label.x + 150, label.y + 200, symbol.cols, symbol.rows);
    symbol.copyTo(scene.photo(at));

    scene.detector->boxes = {{label.x + 20, label.y + 15, label.br().x - 20, label.br().y - 15}};
    scene.detector->scores = {0.97f};
    // The label crop starts 5 % outside the reported box; the quad is in label-crop pixels.
    const int crop_x = label.x + 20 - (int)((label.width - 40) * 0.05);
    const int crop_y = label.y + 15 - (int)((label.height - 30) * 0.05);
    scene.regions->quads = {rect_quad(at.x - crop_x, at.y - crop_y, at.width, at.height)};
    scene.regions->probs = {{0.95f, 0.05f}};
    return scene;
}

void pipeline(benchmark::State& state, bool readable) {
    Scene scene = make_scene(readable);
    for (auto _ : state) {
        get_run_status()->reset();
        barcode_ret ret;
        benchmark::DoNotOptimize(
            run_pipeline(2, {scene.detector, scene.regions}, &scene.photo, &ret));
        if (readable && ret.text.empty()) state.SkipWithError("the symbol was not read");
    }
}

void decoders_alone(benchmark::State& state, bool readable) {
    Scene scene = make_scene(readable);
    // The crop the pipeline makes: run it once so the region double keeps the label view.
    barcode_ret ret;
    run_pipeline(2, {scene.detector, scene.regions}, &scene.photo, &ret);
    std::vector<cv::Mat> crops;
    crop_quads(scene.regions->seen, scene.regions->quads, &crops);
    std::vector<int> types{128};
    for (auto _ : state) {
        std::vector<std::string> texts;
        std::vector<int> checks;
        decode_zxing(&crops[0], &texts, &checks, &types);
        if (!readable || texts.empty() || texts[0].empty()) {
            decode_zbar(&crops[0], &texts, &checks, &types);
        }
        benchmark::DoNotOptimize(texts);
    }
}

BENCHMARK_CAPTURE(pipeline, readable_label, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pipeline, unreadable_label, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decoders_alone, readable_crop, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decoders_alone, unreadable_crop, false)->Unit(benchmark::kMillisecond);

}  // namespace
