#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "models/model.h"
#include "models/tensor_view.h"
#include "vesk/vesk.h"

// Barcode regions on a label crop: a segmentation network gives a probability map ("out") and a
// feature map of the crop ("neck_out"); contours of the map become quadrilaterals, and a two-class
// classifier scores a 32 x 15 x 15 patch of the feature map sampled inside each quadrilateral.
class DBCLS : public Model {
public:
    using InputMap = std::map<std::string, std::shared_ptr<vesk::Data>>;
    using OutputMap = std::map<std::string, tensor_view>;

    DBCLS(const std::shared_ptr<vesk::Instance>& db_instance,
          const std::shared_ptr<vesk::Instance>& cls_instance);
    ~DBCLS();

    // Appends the regions of `image` to `quads` and `scores` and their class pair {p0, p1} to
    // `probs`. 1 when the image is too small for an input, -1 when an engine run fails (a failed
    // classifier run empties all three lists), else 0.
    int detect_regions(cv::Mat& image, std::vector<std::vector<cv::Point>>& quads,
                       std::vector<float>& scores, std::vector<std::vector<float>>& probs) override;

    // Segmentation stages.
    void preprocess_db(cv::Mat& image, InputMap& inputs);
    int infer_db(InputMap& inputs, OutputMap& outputs);
    void postprocess_db(const float* prob, const std::vector<int>& shape,
                        std::vector<std::vector<cv::Point>>& quads, std::vector<float>& scores,
                        const std::vector<int>& source_size);
    double box_score(const cv::Mat& prob_map, const std::vector<cv::Point>& contour);
    int unclip(const std::vector<cv::Point2f>& box, std::vector<cv::Point2f>& expanded,
               double unclip_ratio);
    std::vector<cv::Point> order_quad_points(std::vector<cv::Point> quad);

    // Region classifier.
    void make_cls_inputs(const float* neck_out, const std::vector<int>& shape,
                         const std::vector<std::vector<cv::Point>>& quads, int width, int height,
                         std::vector<InputMap>& cls_inputs);
    void quad_sample_grid(const std::vector<cv::Point>& quad, int height, int width, float* grid);
    int infer_cls(const InputMap& inputs, OutputMap& outputs);

    // Width and height of the segmentation input for an image of `cols` x `rows` pixels: the long
    // side becomes `limit_side`, the short side is floored to a multiple of 32 (it may be 0).
    cv::Size segmentation_input_size(int cols, int rows) const;

    // The most contours examined per image.
    static constexpr int kMaxContours = 1000;

    std::shared_ptr<vesk::Instance> db_instance;
    std::shared_ptr<vesk::Instance> cls_instance;
    int limit_side;
    float bin_thresh;
    float box_thresh;
    float unclip_ratio;
    float min_area;
    int cls_channels;
    int cls_size;

private:
    // The input tensor of the last call, filled afresh by the next one when nothing else holds it.
    std::shared_ptr<vesk::Data> input_tensor;
};

// Bilinear sampling with aligned corners and zeros outside the input. Layouts: input
// batch x channels x in_height x in_width, grid batch x out_height x out_width x 2 (x, y in
// [-1, 1]), output batch x channels x out_height x out_width.
void grid_sample(const float* input, const float* grid, float* output, int64_t batch,
                 int64_t channels, int64_t in_height, int64_t in_width, int64_t out_height,
                 int64_t out_width);

// The classifier's two logits as probabilities {p0, p1}.
std::vector<float> softmax_pair(float l0, float l1);
