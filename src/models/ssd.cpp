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

    const int rows = resized.rows;
    const int cols = resized.cols;
    auto tensor =
        std::make_shared<vesk::Data>(vesk::DataType::kFloat32, std::vector<int>{1, 3, rows, cols});
    float* buffer = static_cast<float*>(tensor->GetData());
    const size_t plane = size_t(rows) * size_t(cols);
    for (int y = 0; y < rows; ++y) {
        const uchar* pixel = resized.ptr<uchar>(y);
        for (int x = 0; x < cols; ++x, pixel += 3) {
            for (int n = 0; n < 3; ++n) {
                buffer[n * plane + size_t(y) * cols + x] =
                    float((double(pixel[rgb.channel_of[n]]) - 127.0) * 0.0078125);
            }
        }
    }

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
    std::vector<std::vector<float>> candidate_boxes;
    std::vector<float> candidate_scores;
    candidate_boxes.reserve(kCandidates);
    candidate_scores.reserve(kCandidates);
    for (int i = 0; i < kCandidates; ++i) {
        candidate_scores.push_back(score_data[i * num_classes + 1]);
        const float* box = box_data + 4 * i;
        candidate_boxes.push_back(
            {clamp_unit(box[0]), clamp_unit(box[1]), clamp_unit(box[2]), clamp_unit(box[3])});
    }

    std::vector<int> kept;
    nms(candidate_boxes, candidate_scores, kept, score_threshold, nms_threshold, top_k);

    for (int k : kept) {
        const std::vector<float>& box = candidate_boxes[k];
        boxes.push_back(
            {int(box[0] * width), int(box[1] * height), int(box[2] * width), int(box[3] * height)});
        scores.push_back(candidate_scores[k]);
    }
}

float box_overlap(const std::vector<float>& a, const std::vector<float>& b) {
    const float inter_width = std::max(0.0f, std::min(a[2], b[2]) - std::max(a[0], b[0]));
    const float inter_height = std::max(0.0f, std::min(a[3], b[3]) - std::max(a[1], b[1]));
    const float intersection = inter_width * inter_height;
    const float area_a = (a[2] - a[0]) * (a[3] - a[1]);
    const float area_b = (b[2] - b[0]) * (b[3] - b[1]);
    return intersection / (area_a + area_b - intersection);
}

void SSD::nms(std::vector<std::vector<float>>& boxes, std::vector<float>& scores,
              std::vector<int>& kept, float score_threshold, float nms_threshold, int top_k) {
    const std::vector<int> order = argsort(scores, true);
    const int count = int(order.size());
    std::vector<int> suppressed(count, 0);
    for (int k = 0; k < count; ++k) {
        if (k >= top_k) break;
        const int i = order[k];
        // Written as "not at least" so that NaN scores, which the sort puts last, end the walk.
        if (!(scores[i] >= score_threshold)) break;
        if (suppressed[i]) continue;
        kept.push_back(i);
        for (int j = k + 1; j < count; ++j) {
            const int other = order[j];
            if (box_overlap(boxes[i], boxes[other]) > nms_threshold) suppressed[other] = 1;
        }
    }
}
