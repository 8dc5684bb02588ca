#include "models/ssd.h"
#include "models/rgb_resize.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "code.h"

namespace {

// Raises values below 0 (and NaN, which has no place in a box) to 0, then lowers values above 1.
float clamp_unit(float value) {
    if (!(value >= 0.0f)) value = 0.0f;
    if (value > 1.0f) value = 1.0f;
    return value;
}

// (v - 127) / 128 for every 8-bit value v on each plane, in the double arithmetic that defines the
// input.
const PlaneTables& input_tables() {
    static const PlaneTables tables = [] {
        PlaneTables t;
        for (int n = 0; n < 3; ++n) {
            for (int v = 0; v < 256; ++v) t.value[n][v] = float((double(v) - 127.0) * 0.0078125);
        }
        return t;
    }();
    return tables;
}

float overlap(const float* a, const float* b) {
    const float inter_width = std::max(0.0f, std::min(a[2], b[2]) - std::max(a[0], b[0]));
    const float inter_height = std::max(0.0f, std::min(a[3], b[3]) - std::max(a[1], b[1]));
    const float intersection = inter_width * inter_height;
    const float area_a = (a[2] - a[0]) * (a[3] - a[1]);
    const float area_b = (b[2] - b[0]) * (b[3] - b[1]);
    return intersection / (area_a + area_b - intersection);
}

// Greedy suppression in descending score order; `box_at(i)` gives candidate i's four floats.
template <typename BoxAt>
void suppress_overlaps(const std::vector<float>& scores, BoxAt box_at, std::vector<int>& kept,
                       float score_threshold, float nms_threshold, int top_k) {
    const std::vector<int> order = argsort(scores, true);
    const int count = int(order.size());
    // The walk examines a prefix of the order: it ends at top_k or at the first score that is not
    // at least the threshold (NaN scores, which the sort puts last, included). Flags beyond that
    // prefix are never read, so suppression need not set them.
    int examined = 0;
    while (examined < count && examined < top_k && scores[order[examined]] >= score_threshold) {
        ++examined;
    }
    std::vector<int> suppressed(count, 0);
    for (int k = 0; k < examined; ++k) {
        const int i = order[k];
        if (suppressed[i]) continue;
        kept.push_back(i);
        const float* box = box_at(i);
        for (int j = k + 1; j < examined; ++j) {
            const int other = order[j];
            if (overlap(box, box_at(other)) > nms_threshold) suppressed[other] = 1;
        }
    }
}

}  // namespace

SSD::SSD(const std::shared_ptr<vesk::Instance>& ssd_instance)
    : ssd_instance(ssd_instance),
      num_classes(2),
      input_size(300),
      score_threshold(0.1f),
      nms_threshold(0.45f),
      top_k(200) {}

SSD::~SSD() = default;

int SSD::detect(cv::Mat& image, std::vector<std::vector<int>>& boxes, std::vector<float>& scores) {
    std::map<std::string, std::shared_ptr<vesk::Data>> inputs;
    preprocess_ssd(image, inputs);

    std::map<std::string, tensor_view> outputs;
    if (infer_ssd(inputs, outputs) == -1) return -1;

    const tensor_view& score_view = outputs["scores"];
    const tensor_view& box_view = outputs["boxes"];
    // A network that delivers fewer candidates than it should is as broken as one that delivers
    // none: refuse it rather than read past its buffers.
    if (!score_view.holds(size_t(kCandidates) * size_t(num_classes)) ||
        !box_view.holds(size_t(kCandidates) * 4)) {
        return -1;
    }

    postprocess_ssd(box_view.data, score_view.data, boxes, scores, float(image.cols),
                    float(image.rows));
    return boxes.empty() ? 1 : 0;
}

void SSD::preprocess_ssd(cv::Mat& image,
                         std::map<std::string, std::shared_ptr<vesk::Data>>& inputs) {
    // The buffer below is filled from 8-bit pixels; other depths are refused, not reinterpreted.
    CV_CheckDepthEQ(image.depth(), CV_8U, "the label detector takes 8-bit images");
    const ResizedRgb rgb = resize_to_rgb(image, cv::Size(input_size, input_size));
    const cv::Mat& resized = rgb.pixels;

    auto tensor = reusable_input(input_tensor, {1, 3, resized.rows, resized.cols});
    fill_planes(rgb, input_tables(), static_cast<float*>(tensor->GetData()));

    inputs.clear();
    inputs["input"] = tensor;
}

int SSD::infer_ssd(std::map<std::string, std::shared_ptr<vesk::Data>>& inputs,
                   std::map<std::string, tensor_view>& outputs) {
    if (!ssd_instance) return -1;
    ssd_instance->Run(inputs);

    vesk::DataMap& results = ssd_instance->GetOutputs();
    const auto score_entry = results.find("scores");
    const auto box_entry = results.find("boxes");
    if (score_entry == results.end() || !score_entry->second) return -1;
    if (box_entry == results.end() || !box_entry->second) return -1;

    const tensor_view score_view = view_of(score_entry->second);
    const tensor_view box_view = view_of(box_entry->second);
    if (score_view.data == nullptr || box_view.data == nullptr) return -1;

    outputs.emplace("scores", score_view);
    outputs.emplace("boxes", box_view);
    return 0;
}

void SSD::postprocess_ssd(float* box_data, float* score_data, std::vector<std::vector<int>>& boxes,
                          std::vector<float>& scores, float width, float height) {
    // Flat lists: four floats a candidate in one buffer, not 3000 small vectors.
    std::vector<float> candidate_boxes(size_t(kCandidates) * 4);
    std::vector<float> candidate_scores(kCandidates);
    for (int i = 0; i < kCandidates; ++i) {
        candidate_scores[i] = score_data[i * num_classes + 1];
        for (int k = 0; k < 4; ++k) candidate_boxes[4 * i + k] = clamp_unit(box_data[4 * i + k]);
    }

    std::vector<int> kept;
    suppress_overlaps(
        candidate_scores, [&](int i) { return &candidate_boxes[size_t(i) * 4]; }, kept,
        score_threshold, nms_threshold, top_k);

    for (int k : kept) {
        const float* box = &candidate_boxes[size_t(k) * 4];
        boxes.push_back(
            {int(box[0] * width), int(box[1] * height), int(box[2] * width), int(box[3] * height)});
        scores.push_back(candidate_scores[k]);
    }
}

float box_overlap(const std::vector<float>& a, const std::vector<float>& b) {
    return overlap(a.data(), b.data());
}

void SSD::nms(std::vector<std::vector<float>>& boxes, std::vector<float>& scores,
              std::vector<int>& kept, float score_threshold, float nms_threshold, int top_k) {
    suppress_overlaps(
        scores, [&](int i) { return boxes[i].data(); }, kept, score_threshold, nms_threshold,
        top_k);
}
