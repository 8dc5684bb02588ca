#include "code.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "decoding/decoders.h"
#include "lorvane_barcode_recognition.h"
#include "models/model.h"

// Records a failure line for the current source file, line and function.
#define LORVANE_REPORT(status, code, text) \
    (status)->set_error(source_base_name(__FILE__), __LINE__, __func__, (code), (text))

// ---------------------------------------------------------------------------------------------
// JSON documents and the status record

json_document::json_document() {
    root.clear();
}

void json_document::set_json_value(std::string key, Json::Value value) {
    root[key] = std::move(value);
}

void json_document::append_json_value(std::string key, Json::Value value) {
    root[key].append(std::move(value));
}

std::string json_document::to_json_text() {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, root);
}

void run_status::reset() {
    code = 0;
    message = "Success.";
    result.root.clear();
    info.root.clear();
}

void run_status::set_error(const char* file, int line, const char* function, int error_code,
                           std::string text) {
    // The line is cut at 1023 characters; snprintf truncates and always terminates.
    char buffer[1024] = {};
    code = error_code;
    std::snprintf(buffer, sizeof buffer, "[%s:%d %s]:%s", file, line, function, text.c_str());
    message = buffer;
}

void run_status::set_time(std::string key, Json::Value value) {
    info.set_json_value(std::move(key), std::move(value));
}

run_status* get_run_status() {
    // Created on first use and never freed: it must outlive every engine object of the process.
    static run_status* const status = [] {
        auto* fresh = new run_status;
        fresh->reset();
        return fresh;
    }();
    return status;
}

const char* source_base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') base = p + 1;
    }
    return base;
}

double elapsed_ms(double start) {
    return ((double)cv::getTickCount() - start) / cv::getTickFrequency() * 1000.0;
}

std::string format_ms(double ms) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(2) << ms;
    return out.str();
}

// ---------------------------------------------------------------------------------------------
// Cropping and sorting

namespace {

std::int64_t squared_distance(const cv::Point& a, const cv::Point& b) {
    const std::int64_t dx = (std::int64_t)a.x - b.x;
    const std::int64_t dy = (std::int64_t)a.y - b.y;
    return dx * dx + dy * dy;
}

int side_length(std::int64_t squared_a, std::int64_t squared_b) {
    return (int)std::sqrt((double)std::max(squared_a, squared_b));
}

}  // namespace

QuadCrop plan_quad_crop(const std::vector<cv::Point>& quad) {
    if (quad.size() < 4) throw std::invalid_argument("crop_quads: a quadrilateral needs 4 points");
    const int w =
        side_length(squared_distance(quad[0], quad[1]), squared_distance(quad[2], quad[3]));
    const int h =
        side_length(squared_distance(quad[1], quad[2]), squared_distance(quad[0], quad[3]));
    const cv::Point2f source[4] = {quad[0], quad[1], quad[2], quad[3]};
    const cv::Point2f target[4] = {
        {0.f, 0.f}, {(float)w, 0.f}, {(float)w, (float)h}, {0.f, (float)h}};
    return {cv::Size(w, h), cv::getPerspectiveTransform(source, target)};
}

cv::Size warped_size(const QuadCrop& plan, const cv::Mat& image) {
    // The warp makes an image of the source's size when asked for an empty one.
    return plan.size.empty() ? image.size() : plan.size;
}

cv::Mat warp_quad_crop(const cv::Mat& image, const QuadCrop& plan) {
    cv::Mat crop;
    cv::warpPerspective(image, crop, plan.transform, plan.size, cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
    return crop;
}

void crop_quads(cv::Mat image, std::vector<std::vector<cv::Point>> quads,
                std::vector<cv::Mat>* crops) {
    for (const auto& quad : quads) crops->push_back(warp_quad_crop(image, plan_quad_crop(quad)));
}

namespace {

std::vector<int> positions(std::size_t n) {
    std::vector<int> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = (int)i;
    return order;
}

}  // namespace

std::vector<int> argsort(const std::vector<int>& values, bool descending) {
    std::vector<int> order = positions(values.size());
    if (descending) {
        std::sort(order.begin(), order.end(), [&](int a, int b) { return values[a] > values[b]; });
    } else {
        std::sort(order.begin(), order.end(), [&](int a, int b) { return values[a] < values[b]; });
    }
    return order;
}

std::vector<int> argsort(const std::vector<float>& values, bool descending) {
    std::vector<int> order = positions(values.size());
    // NaN compares false with everything, which breaks the strict weak order std::sort needs (and
    // lets it run past the range). NaN positions therefore go last, in either direction.
    const auto nan_last = [&](int a, int b, bool (*before)(float, float)) {
        const bool a_nan = std::isnan(values[a]);
        const bool b_nan = std::isnan(values[b]);
        if (a_nan || b_nan) return !a_nan && b_nan;
        return before(values[a], values[b]);
    };
    if (descending) {
        std::sort(order.begin(), order.end(), [&](int a, int b) {
            return nan_last(a, b, [](float x, float y) { return x > y; });
        });
    } else {
        std::sort(order.begin(), order.end(), [&](int a, int b) {
            return nan_last(a, b, [](float x, float y) { return x < y; });
        });
    }
    return order;
}

// ---------------------------------------------------------------------------------------------
// Recognition pipeline

namespace {

constexpr float kRegionSelectThreshold = 0.5f;
constexpr double kLabelMargin = 0.05;

double now_ticks() {
    return (double)cv::getTickCount();
}

Json::Value time_value(double start) {
    return Json::Value(format_ms(elapsed_ms(start)));
}

// Best-scoring box of positive area, or an empty list when there is none. Reads through at() so
// that a detector whose lists disagree fails the stage instead of reading past them.
std::vector<int> choose_label_box(const std::vector<std::vector<int>>& boxes,
                                  const std::vector<float>& scores, const cv::Mat& image) {
    const std::vector<int> by_score = argsort(scores, true);
    const float image_area = (float)(image.rows * image.cols);
    std::vector<int> retained;
    std::vector<float> retained_areas;
    for (int index : by_score) {
        const std::vector<int>& box = boxes.at(index);
        const std::int64_t width = (std::int64_t)box.at(2) - box.at(0);
        const std::int64_t height = (std::int64_t)box.at(3) - box.at(1);
        const float area = (float)(width * height);
        if (area / image_area > 0.f) {
            retained.push_back(index);
            retained_areas.push_back(area);
        }
    }
    if (retained.empty()) return {};
    // Only the best-scoring retained box is a candidate; ordering by area keeps room for more.
    const std::size_t candidate_count = 1;
    std::vector<float> candidate_areas(retained_areas.begin(),
                                       retained_areas.begin() + candidate_count);
    const int chosen = retained[argsort(candidate_areas, true)[0]];
    return boxes.at(chosen);
}

// Widens the box by 5 % of its size on each side, then clamps it to the image (to cols and rows
// themselves, so a box may end exactly at the image's edge).
std::vector<int> widen_and_clamp(const std::vector<int>& box, const cv::Mat& image) {
    const double left = box[0], top = box[1], right = box[2], bottom = box[3];
    const double w = right - left, h = bottom - top;
    // Clamping in double first keeps the truncation defined for any box the detector returns.
    const auto trunc_clamped = [](double v, int bound) {
        return (int)std::min(std::max(v, 0.0), (double)bound);
    };
    return {trunc_clamped(left - w * kLabelMargin, image.cols),
            trunc_clamped(top - h * kLabelMargin, image.rows),
            trunc_clamped(right + w * kLabelMargin, image.cols),
            trunc_clamped(bottom + h * kLabelMargin, image.rows)};
}

enum class DecoderAttempt { accepted, rejected, failed };

using Decoder = void (*)(cv::Mat*, std::vector<std::string>*, std::vector<int>*, std::vector<int>*);

// The decoders tried on each selected crop, in order: the time key of their calls and the failure
// that an exception in a call (or in recording its time) ends the pipeline with.
struct DecoderStep {
    Decoder decode;
    const char* time_key;
    int failure_code;
    const char* failure_text;
};

constexpr DecoderStep kDecoderSteps[] = {
    {decode_zxing, "zxing", 50, "ZXING is error."},
    {decode_zbar, "zbar", 60, "ZBAR is error."},
};

// One decoder call on a crop with fresh output lists; its time is appended under the step's key.
// A failure of the call or of recording its time is `failed`; only the call's first text is
// checked, and an accepted one goes to `text`.
DecoderAttempt attempt_decoder(const DecoderStep& step, cv::Mat* crop, std::vector<int>* types,
                               run_status* status, std::string* text) {
    std::vector<std::string> texts;
    std::vector<int> checks;
    try {
        const double start = now_ticks();
        step.decode(crop, &texts, &checks, types);
        status->info.append_json_value(step.time_key, time_value(start));
    } catch (...) {
        return DecoderAttempt::failed;
    }
    if (texts.empty() || !check_barcode_text(texts[0])) return DecoderAttempt::rejected;
    *text = texts[0];
    return DecoderAttempt::accepted;
}

// Pixels of a crop of `size`; a crop beyond a 32-bit count is refused like a failed warp.
int crop_pixels(cv::Size size) {
    const std::int64_t pixels = (std::int64_t)size.width * size.height;
    if (pixels > std::numeric_limits<int>::max())
        throw std::length_error("crop_quads: the crop is too large");
    return (int)pixels;
}

}  // namespace

int run_pipeline(int version, std::vector<std::shared_ptr<Model>> models, cv::Mat* image,
                 barcode_ret* ret) {
    if (version != 2) return 0;
    if (models.size() < 2 || !models[0] || !models[1]) {
        LORVANE_REPORT(get_run_status(), kModelsNotLoaded, kModelsNotLoadedText);
        return 1;
    }
    return pipeline_v2(models[0], models[1], image, ret);
}

int pipeline_v2(std::shared_ptr<Model> detector, std::shared_ptr<Model> region_model,
                cv::Mat* image, barcode_ret* ret) {
    run_status* status = get_run_status();
    try {
        if (image == nullptr || image->empty()) throw -1;
    } catch (...) {
        LORVANE_REPORT(status, 10, "Image is empty.");
        return 1;
    }

    try {
        // Detector stage: label box and label crop.
        const double ssd_start = now_ticks();
        cv::Mat label;
        try {
            std::vector<std::vector<int>> boxes;
            std::vector<float> scores;
            if (detector->detect(*image, boxes, scores) == -1) {
                LORVANE_REPORT(status, 21, "SSD is NULL.");
                return 1;
            }
            const std::vector<int> chosen = choose_label_box(boxes, scores, *image);
            if (chosen.empty()) return 0;
            const std::vector<int> bbox = widen_and_clamp(chosen, *image);
            for (int value : bbox) status->result.append_json_value("bill_bbox", value);
            label =
                cv::Mat(*image, cv::Rect(bbox[0], bbox[1], bbox[2] - bbox[0], bbox[3] - bbox[1]));
        } catch (...) {
            LORVANE_REPORT(status, 20, "SSD is error.");
            return 1;
        }
        status->set_time("ssd", time_value(ssd_start));

        // Direction step: the label is used as it stands.
        cv::Mat region_input;
        try {
            region_input = label;
        } catch (...) {
            LORVANE_REPORT(status, 30, "Direction cls is error.");
            return 1;
        }

        // Region stage: quadrilaterals, class probabilities and every crop's size and transform.
        // Only the crops that the decoding loop reaches are warped, there; whatever would make
        // cropping fail is found here.
        const double db_start = now_ticks();
        std::vector<int> selected;
        std::vector<QuadCrop> plans;
        std::vector<int> sizes;
        try {
            std::vector<std::vector<cv::Point>> quads;
            std::vector<float> region_scores;
            std::vector<std::vector<float>> probs;
            if (region_model->detect_regions(region_input, quads, region_scores, probs) == -1) {
                LORVANE_REPORT(status, 41, "DB is NULL.");
                return 1;
            }
            for (std::size_t i = 0; i < quads.size(); ++i) {
                if (probs.at(i).at(0) > kRegionSelectThreshold) selected.push_back((int)i);
            }
            plans.reserve(quads.size());
            sizes.reserve(quads.size());
            for (const std::vector<cv::Point>& quad : quads) {
                plans.push_back(plan_quad_crop(quad));
                sizes.push_back(crop_pixels(warped_size(plans.back(), region_input)));
            }
        } catch (...) {
            LORVANE_REPORT(status, 40, "DB is error.");
            return 1;
        }
        status->set_time("db", time_value(db_start));

        // Decoding loop: the largest crop first, each decoder in turn on each selected crop.
        std::vector<int> types{128};
        const double loop_start = now_ticks();
        for (int index : argsort(sizes, true)) {
            if (!std::binary_search(selected.begin(), selected.end(), index)) continue;
            cv::Mat crop;
            try {
                crop = warp_quad_crop(region_input, plans[index]);
            } catch (...) {
                LORVANE_REPORT(status, 40, "DB is error.");
                return 1;
            }
            for (const DecoderStep& step : kDecoderSteps) {
                const DecoderAttempt attempt =
                    attempt_decoder(step, &crop, &types, status, &ret->text);
                if (attempt == DecoderAttempt::failed) {
                    LORVANE_REPORT(status, step.failure_code, step.failure_text);
                    return 1;
                }
                if (attempt == DecoderAttempt::accepted) return 0;
            }
        }
        status->set_time("waybill", time_value(loop_start));
        if (!selected.empty()) ret->unreadable = true;
        return 0;
    } catch (...) {
        LORVANE_REPORT(status, 999, "Unknown error in pipeline.");
        return 1;
    }
}
