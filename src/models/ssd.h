#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "models/model.h"
#include "models/tensor_view.h"
#include "vesk/vesk.h"

// The single-shot label detector. The network hands out finished candidates:
//   "scores": 3000 groups of `num_classes` floats, class 1 is the label;
//   "boxes":  3000 groups of x1, y1, x2, y2 as fractions of the image's width and height.
// No anchors are decoded and no softmax is applied here.
class SSD : public Model {
public:
    explicit SSD(const std::shared_ptr<vesk::Instance>& ssd_instance);
    ~SSD();

    // Appends one {left, top, right, bottom} box in image pixels and its score per kept candidate.
    // -1 engine failure (outputs untouched), 1 when `boxes` is empty afterwards, else 0.
    int detect(cv::Mat& image, std::vector<std::vector<int>>& boxes,
               std::vector<float>& scores) override;

    // The steps of `detect`.
    void preprocess_ssd(cv::Mat& image, std::map<std::string, std::shared_ptr<vesk::Data>>& inputs);
    int infer_ssd(std::map<std::string, std::shared_ptr<vesk::Data>>& inputs,
                  std::map<std::string, tensor_view>& outputs);
    void postprocess_ssd(float* box_data, float* score_data, std::vector<std::vector<int>>& boxes,
                         std::vector<float>& scores, float width, float height);
    void nms(std::vector<std::vector<float>>& boxes, std::vector<float>& scores,
             std::vector<int>& kept, float score_threshold, float nms_threshold, int top_k);

    // Candidates the network delivers on each output.
    static constexpr int kCandidates = 3000;

    std::shared_ptr<vesk::Instance> ssd_instance;
    int num_classes;
    int input_size;
    float score_threshold;
    float nms_threshold;
    int top_k;

private:
    // The input tensor of the last call, filled afresh by the next one when nothing else holds it.
    std::shared_ptr<vesk::Data> input_tensor;
};

// Intersection over union of two {x1, y1, x2, y2} boxes; NaN for two zero-area boxes.
float box_overlap(const std::vector<float>& a, const std::vector<float>& b);
