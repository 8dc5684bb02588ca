// The detection models stage by stage: pre-processing, inference and post-processing of `detect`
// and `detect_regions`, with the generated test models, on a 1920 x 1080 photo and a 1000 x 600
// label crop, plus the region stages' worst case, 1000 contours. Each stage is timed alone on
// inputs made once outside the loop; the *Total benchmarks run the whole operation.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "fake_instance.h"
#include "models/dbcls.h"
#include "models/ssd.h"
#include "zint_render.h"

namespace {

using Quad = std::vector<cv::Point>;

// The values index Fixture::images, so a new entry needs an image at the same position there:
// kPhoto is 0, kCrop 1 and kManyContours 2.
enum Image { kPhoto, kCrop, kManyContours };

// Turns a failed load into an exception carrying the loader's error text, so callers get a
// non-null instance and need no check of their own.
std::shared_ptr<vesk::Instance> load(const std::string& stem, const std::vector<int>& shape,
                                     const std::vector<std::string>& outputs) {
    std::string error;
    auto instance = models_test::load_test_model(stem, shape, outputs, &error);
    if (!instance) throw std::runtime_error(error);
    return instance;
}

// Draws the symbol centred at its own size on a near-white background. The crop must be at least
// as large as the rendered symbol in both directions; otherwise the rectangle leaves the image and
// OpenCV throws.
cv::Mat label_crop(cv::Size size) {
    cv::Mat crop(size, CV_8UC3, cv::Scalar(250, 250, 250));
    lorvane_test::RenderOptions options;
    options.module_px = 2;
    options.bar_height_px = 80;
    const cv::Mat symbol = lorvane_test::render_code128("1Z999AA10123456784", options);
    // The sub-matrix shares the crop's pixels, so copying into it draws straight into the crop.
    symbol.copyTo(crop(cv::Rect((size.width - symbol.cols) / 2, (size.height - symbol.rows) / 2,
                                symbol.cols, symbol.rows)));
    return crop;
}

// A real label photo scaled to 1920 x 1080 when the sample photos are there, else the label
// crop on a cardboard-coloured background.
cv::Mat photo() {
    const std::string path = std::string(LORVANE_SHARED_DIR) + "/testdata/labels/IMG_8747.JPG";
    cv::Mat image;
    if (std::filesystem::exists(path)) image = cv::imread(path, cv::IMREAD_COLOR);
    // imread returns an empty image for a file it cannot decode, so this one test covers both an
    // absent and an unreadable photo.
    if (image.empty()) {
        image = cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(90, 140, 180));
        // Centred: 460 + 1000 + 460 = 1920 across and 240 + 600 + 240 = 1080 down.
        label_crop({1000, 600}).copyTo(image(cv::Rect(460, 240, 1000, 600)));
        return image;
    }
    // Both sides are forced to the target size, so a photo that is not 16:9 is stretched. Area
    // interpolation averages the source pixels when shrinking.
    cv::resize(image, image, cv::Size(1920, 1080), 0, 0, cv::INTER_AREA);
    return image;
}

// 34 x 34 separate blobs: more than 1000 contours on the 576 x 576 probability map of a
// 1152 x 1152 crop, each large enough to become a region.
cv::Mat many_contours_map() {
    cv::Mat map(576, 576, CV_32F, cv::Scalar(0.0f));
    for (int y = 0; y < 34; ++y) {
        // A pitch of 16 with 12-pixel squares leaves 4 empty pixels between neighbours, which
        // keeps the blobs from merging into one contour. The last one starts at 2 + 16 * 33 = 530
        // and ends at 541, inside the 576-pixel map, and 34 * 34 gives 1156 blobs.
        for (int x = 0; x < 34; ++x) map(cv::Rect(2 + 16 * x, 2 + 16 * y, 12, 12)).setTo(0.9f);
    }
    return map;
}

// Models and images shared by the benchmarks here, which build their own SSD or DBCLS wrapper
// around the shared instances. The shapes and output names passed to load must match what the
// stages later look up, such as "boxes" or "neck_out".
struct Fixture {
    std::shared_ptr<vesk::Instance> detector =
        load("detector", {1, 3, 300, 300}, {"scores", "boxes"});
    std::shared_ptr<vesk::Instance> segmentation =
        load("segmentation", {1, 3, 576, 576}, {"out", "neck_out"});
    std::shared_ptr<vesk::Instance> classifier = load("classifier", {1, 32, 15, 15}, {"out"});
    // In the order of the Image enum. The third image is blank because only its size matters to
    // the region stages: Segmented puts an artificial map in place of the network's.
    cv::Mat images[3] = {photo(), label_crop({1000, 600}),
                         cv::Mat(1152, 1152, CV_8UC3, cv::Scalar(250, 250, 250))};

    // Built on the first call, so the loading happens in a benchmark's setup and not at program
    // start. If a load throws, the static stays unset and the next call tries again.
    static Fixture& get() {
        static Fixture fixture;
        return fixture;
    }
};

void report_size(benchmark::State& state, const cv::Mat& image) {
    state.SetLabel(std::to_string(image.cols) + "x" + std::to_string(image.rows));
}

// Label detector ----------------------------------------------------------------------------

void BM_SsdPreprocess(benchmark::State& state, Image which) {
    Fixture& f = Fixture::get();
    SSD ssd(f.detector);
    cv::Mat& image = f.images[which];
    for (auto _ : state) {
        // A fresh map in each iteration keeps the cost of creating the inputs in the figure and
        // stops one pass from reusing the entries of the one before.
        std::map<std::string, std::shared_ptr<vesk::Data>> inputs;
        ssd.preprocess_ssd(image, inputs);
        benchmark::DoNotOptimize(inputs);
    }
    report_size(state, image);
}

void BM_SsdInfer(benchmark::State& state, Image which) {
    Fixture& f = Fixture::get();
    SSD ssd(f.detector);
    std::map<std::string, std::shared_ptr<vesk::Data>> inputs;
    ssd.preprocess_ssd(f.images[which], inputs);
    for (auto _ : state) {
        std::map<std::string, tensor_view> outputs;
        if (ssd.infer_ssd(inputs, outputs) != 0) state.SkipWithError("detector run failed");
        benchmark::DoNotOptimize(outputs);
    }
}

// One untimed inference supplies the raw tensors. The loop reads them through the data pointers in
// outputs, so inputs and outputs are kept in scope until it ends.
void BM_SsdPostprocess(benchmark::State& state, Image which) {
    Fixture& f = Fixture::get();
    SSD ssd(f.detector);
    cv::Mat& image = f.images[which];
    std::map<std::string, std::shared_ptr<vesk::Data>> inputs;
    ssd.preprocess_ssd(image, inputs);
    std::map<std::string, tensor_view> outputs;
    if (ssd.infer_ssd(inputs, outputs) != 0) state.SkipWithError("detector run failed");
    for (auto _ : state) {
        std::vector<std::vector<int>> boxes;
        std::vector<float> scores;
        ssd.postprocess_ssd(outputs["boxes"].data, outputs["scores"].data, boxes, scores,
                            float(image.cols), float(image.rows));
        benchmark::DoNotOptimize(boxes);
    }
}

void BM_SsdDetectTotal(benchmark::State& state, Image which) {
    Fixture& f = Fixture::get();
    SSD ssd(f.detector);
    cv::Mat& image = f.images[which];
    for (auto _ : state) {
        std::vector<std::vector<int>> boxes;
        std::vector<float> scores;
        benchmark::DoNotOptimize(ssd.detect(image, boxes, scores));
    }
}

// Region model ------------------------------------------------------------------------------

// One segmentation run's outputs and regions, made once; `kManyContours` replaces the network's
// probability map by many_contours_map().
struct Segmented {
    DBCLS dbcls;
    // Refers to an image inside the static Fixture, which outlives every benchmark call.
    cv::Mat& image;
    cv::Mat prob;
    std::vector<int> prob_shape;
    std::vector<float> neck;
    std::vector<int> neck_shape;
    std::vector<Quad> quads;
    std::vector<float> scores;

    // Runs pre-processing, inference and post-processing once, in that order, since each step
    // needs the result of the one before. The library may call a benchmark function several times
    // while it looks for an iteration count, and this work is then repeated, but outside the timed
    // loop.
    Segmented(Fixture& f, Image which)
        : dbcls(f.segmentation, f.classifier), image(f.images[which]) {
        DBCLS::InputMap inputs;
        dbcls.preprocess_db(image, inputs);
        DBCLS::OutputMap outputs;
        if (dbcls.infer_db(inputs, outputs) != 0) throw std::runtime_error("segmentation failed");
        const tensor_view& out = outputs["out"];
        const tensor_view& neck_out = outputs["neck_out"];
        prob_shape = out.shape;
        // The Mat constructor only wraps the tensor's memory, with shape[2] as rows and shape[3]
        // as columns. The clone gives this object its own copy, which stays valid after the local
        // outputs are gone; neck is copied for the same reason.
        prob = cv::Mat(out.shape[2], out.shape[3], CV_32F, out.data).clone();
        // prob_shape still describes the network's output, so the replacement must have the same
        // height and width: 1152 x 1152 pixels give 576 x 576.
        if (which == kManyContours) prob = many_contours_map();
        neck.assign(neck_out.data, neck_out.data + neck_out.count);
        neck_shape = neck_out.shape;
        dbcls.postprocess_db(prob.ptr<float>(), prob_shape, quads, scores,
                             {image.cols, image.rows});
    }
};

void BM_DbPreprocess(benchmark::State& state, Image which) {
    Fixture& f = Fixture::get();
    DBCLS dbcls(f.segmentation, f.classifier);
    cv::Mat& image = f.images[which];
    for (auto _ : state) {
        DBCLS::InputMap inputs;
        dbcls.preprocess_db(image, inputs);
        benchmark::DoNotOptimize(inputs);
    }
    report_size(state, image);
}

// With kManyContours this times the network on the blank 1152 x 1152 image; the artificial map
// plays no part, as it exists only in Segmented.
void BM_DbInfer(benchmark::State& state, Image which) {
    Fixture& f = Fixture::get();
    DBCLS dbcls(f.segmentation, f.classifier);
    DBCLS::InputMap inputs;
    dbcls.preprocess_db(f.images[which], inputs);
    for (auto _ : state) {
        DBCLS::OutputMap outputs;
        if (dbcls.infer_db(inputs, outputs) != 0) state.SkipWithError("segmentation failed");
        benchmark::DoNotOptimize(outputs);
    }
}

void BM_DbPostprocess(benchmark::State& state, Image which) {
    Segmented s(Fixture::get(), which);
    for (auto _ : state) {
        std::vector<Quad> quads;
        std::vector<float> scores;
        s.dbcls.postprocess_db(s.prob.ptr<float>(), s.prob_shape, quads, scores,
                               {s.image.cols, s.image.rows});
        benchmark::DoNotOptimize(quads);
    }
    // The count comes from the constructor's pass over the same map, as the loop's own vectors end
    // with each iteration.
    state.counters["regions"] = double(s.quads.size());
}

void BM_ClsInputs(benchmark::State& state, Image which) {
    Segmented s(Fixture::get(), which);
    for (auto _ : state) {
        std::vector<DBCLS::InputMap> inputs;
        // Uses the stored neck features and quads, so neither the network nor the contour search
        // is in the figure. The image size goes along because the quads were produced for that
        // size.
        s.dbcls.make_cls_inputs(s.neck.data(), s.neck_shape, s.quads, s.image.cols, s.image.rows,
                                inputs);
        benchmark::DoNotOptimize(inputs);
    }
    state.counters["regions"] = double(s.quads.size());
}

// Every region's classifier run with its softmax: inference of the classifier.
void BM_ClsInfer(benchmark::State& state, Image which) {
    Segmented s(Fixture::get(), which);
    std::vector<DBCLS::InputMap> inputs;
    s.dbcls.make_cls_inputs(s.neck.data(), s.neck_shape, s.quads, s.image.cols, s.image.rows,
                            inputs);
    for (auto _ : state) {
        std::vector<std::vector<float>> probs;
        for (const DBCLS::InputMap& input : inputs) {
            // New for each region, so both class values are read and turned into probabilities
            // before the next run.
            DBCLS::OutputMap outputs;
            if (s.dbcls.infer_cls(input, outputs) != 0) state.SkipWithError("classifier failed");
            probs.push_back(softmax_pair(outputs["out"].data[0], outputs["out"].data[1]));
        }
        benchmark::DoNotOptimize(probs);
    }
    state.counters["regions"] = double(s.quads.size());
}

void BM_DetectRegionsTotal(benchmark::State& state, Image which) {
    Fixture& f = Fixture::get();
    DBCLS dbcls(f.segmentation, f.classifier);
    cv::Mat& image = f.images[which];
    size_t regions = 0;
    for (auto _ : state) {
        std::vector<Quad> quads;
        std::vector<float> scores;
        std::vector<std::vector<float>> probs;
        benchmark::DoNotOptimize(dbcls.detect_regions(image, quads, scores, probs));
        // Saved outside the loop because quads is destroyed with the iteration; the counter shows
        // the count of the last one.
        regions = quads.size();
    }
    state.counters["regions"] = double(regions);
}

// The variable arguments are the case name and the Image value: the first use registers
// BM_SsdPreprocess/photo_1920x1080, which calls the function with kPhoto. Registration loads no
// model, since Fixture::get() runs only inside a benchmark.
#define MODELS_BENCH(fn, ...) BENCHMARK_CAPTURE(fn, __VA_ARGS__)->Unit(benchmark::kMicrosecond)

MODELS_BENCH(BM_SsdPreprocess, photo_1920x1080, kPhoto);
MODELS_BENCH(BM_SsdInfer, photo_1920x1080, kPhoto);
MODELS_BENCH(BM_SsdPostprocess, photo_1920x1080, kPhoto);
MODELS_BENCH(BM_SsdDetectTotal, photo_1920x1080, kPhoto);
MODELS_BENCH(BM_SsdPreprocess, crop_1000x600, kCrop);
MODELS_BENCH(BM_SsdInfer, crop_1000x600, kCrop);
MODELS_BENCH(BM_SsdPostprocess, crop_1000x600, kCrop);
MODELS_BENCH(BM_SsdDetectTotal, crop_1000x600, kCrop);

MODELS_BENCH(BM_DbPreprocess, photo_1920x1080, kPhoto);
MODELS_BENCH(BM_DbInfer, photo_1920x1080, kPhoto);
MODELS_BENCH(BM_DbPostprocess, photo_1920x1080, kPhoto);
MODELS_BENCH(BM_ClsInputs, photo_1920x1080, kPhoto);
MODELS_BENCH(BM_ClsInfer, photo_1920x1080, kPhoto);
MODELS_BENCH(BM_DetectRegionsTotal, photo_1920x1080, kPhoto);
MODELS_BENCH(BM_DbPreprocess, crop_1000x600, kCrop);
MODELS_BENCH(BM_DbInfer, crop_1000x600, kCrop);
MODELS_BENCH(BM_DbPostprocess, crop_1000x600, kCrop);
MODELS_BENCH(BM_ClsInputs, crop_1000x600, kCrop);
MODELS_BENCH(BM_ClsInfer, crop_1000x600, kCrop);
MODELS_BENCH(BM_DetectRegionsTotal, crop_1000x600, kCrop);

// 1152 x 1152 crop (576 x 576 input) whose map holds 1156 contours, 1000 of them examined.
MODELS_BENCH(BM_DbInfer, contours_1000, kManyContours);
// There is no total for this case: detect_regions takes just the image, so the artificial map
// could not reach it.
MODELS_BENCH(BM_DbPostprocess, contours_1000, kManyContours);
MODELS_BENCH(BM_ClsInputs, contours_1000, kManyContours);
// One iteration makes a classifier run for each region found, so its time grows with the "regions"
// counter; divide by that counter for the cost of one region.
MODELS_BENCH(BM_ClsInfer, contours_1000, kManyContours);

}  // namespace
