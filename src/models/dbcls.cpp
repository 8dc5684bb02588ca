#include "models/dbcls.h"
#include "models/rgb_resize.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace {

// Channel means of the segmentation network's training images, red, green, blue.
const float kChannelMeans[3] = {122.67892f, 116.66877f, 104.00699f};

// Below this perimeter a box has no usable outline (FLT_EPSILON).
constexpr double kMinPerimeter = 1.1920928955078125e-07;

// Rounded corners beyond this are no pixel position; such a box is dropped, not converted.
constexpr float kMaxCornerCoordinate = 1e9f;

// Values that are not at least 0 (NaN included) become 0, values above 1 become 1.
float clamp_unit(float value) {
    if (!(value >= 0.0f)) return 0.0f;
    if (value > 1.0f) return 1.0f;
    return value;
}

double cross(const cv::Point2f& a, const cv::Point2f& b) {
    return double(a.x) * double(b.y) - double(a.y) * double(b.x);
}

double length(const cv::Point2f& v) {
    return std::sqrt(double(v.x) * v.x + double(v.y) * v.y);
}

int64_t squared_distance(const cv::Point& a, const cv::Point& b) {
    const int64_t dx = int64_t(a.x) - b.x;
    const int64_t dy = int64_t(a.y) - b.y;
    return dx * dx + dy * dy;
}

// (v - mean) / 255 for every 8-bit value v on each plane, in the float and double steps that define
// the input.
const PlaneTables& input_tables() {
    static const PlaneTables tables = [] {
        PlaneTables t;
        for (int n = 0; n < 3; ++n) {
            for (int v = 0; v < 256; ++v) {
                const float centred = float(v) - kChannelMeans[n];
                t.value[n][v] = float(double(centred) / 255.0);
            }
        }
        return t;
    }();
    return tables;
}

tensor_view find_view(vesk::DataMap& results, const std::string& name) {
    const auto entry = results.find(name);
    return entry == results.end() ? tensor_view() : view_of(entry->second);
}

}  // namespace

DBCLS::DBCLS(const std::shared_ptr<vesk::Instance>& db_instance,
             const std::shared_ptr<vesk::Instance>& cls_instance)
    : db_instance(db_instance),
      cls_instance(cls_instance),
      limit_side(576),
      bin_thresh(0.15f),
      box_thresh(0.15f),
      unclip_ratio(1.2f),
      min_area(200.0f),
      cls_channels(32),
      cls_size(15) {}

DBCLS::~DBCLS() {
    cls_instance.reset();
    db_instance.reset();
}

int DBCLS::detect_regions(cv::Mat& image, std::vector<std::vector<cv::Point>>& quads,
                          std::vector<float>& scores, std::vector<std::vector<float>>& probs) {
    InputMap inputs;
    preprocess_db(image, inputs);
    if (inputs.empty()) return 1;

    OutputMap outputs;
    if (infer_db(inputs, outputs) == -1) return -1;

    const tensor_view& out = outputs["out"];
    postprocess_db(out.data, out.shape, quads, scores, {image.cols, image.rows});

    // Every patch is sampled before the first classifier run, so "neck_out" is read while its
    // instance's buffers are certainly intact.
    const tensor_view& neck_out = outputs["neck_out"];
    std::vector<InputMap> cls_inputs;
    make_cls_inputs(neck_out.data, neck_out.shape, quads, image.cols, image.rows, cls_inputs);

    for (const InputMap& cls_input : cls_inputs) {
        OutputMap cls_outputs;
        if (infer_cls(cls_input, cls_outputs) == -1) {
            quads.clear();
            scores.clear();
            probs.clear();
            return -1;
        }
        // Read now: the next run replaces the buffer behind the view.
        const float* logits = cls_outputs["out"].data;
        probs.push_back(softmax_pair(logits[0], logits[1]));
    }
    return 0;
}

cv::Size DBCLS::segmentation_input_size(int cols, int rows) const {
    if (cols <= 0 || rows <= 0) return cv::Size(0, 0);
    // Float arithmetic in this order matters: a 139 x 139 image gives 575.99994 and so a short
    // side of 544, not 576.
    const float limit = float(limit_side);
    if (rows > cols) {
        const int short_side = int(float(cols) * (limit / float(rows)) * 0.03125f) << 5;
        return cv::Size(short_side, limit_side);
    }
    const int short_side = int(float(rows) * (limit / float(cols)) * 0.03125f) << 5;
    return cv::Size(limit_side, short_side);
}

void DBCLS::preprocess_db(cv::Mat& image, InputMap& inputs) {
    // The tensor is filled from 8-bit pixels; other depths are refused, not reinterpreted.
    CV_CheckDepthEQ(image.depth(), CV_8U, "the region model takes 8-bit images");
    // What the colour conversion would refuse is refused before the size test, as it always was.
    if (image.empty()) CV_Error(cv::Error::StsBadArg, "the region model needs an image");
    if (image.channels() == 2 || image.channels() > 4) {
        CV_Error(cv::Error::BadNumChannels, "the region model takes 1, 3 or 4 channels");
    }
    const cv::Size size = segmentation_input_size(image.cols, image.rows);
    if (size.width < 32 || size.height < 32) return;
    const int h = size.height;
    const int w = size.width;

    const ResizedRgb rgb = resize_to_rgb(image, size);

    auto tensor = reusable_input(input_tensor, {1, 3, h, w});
    fill_planes(rgb, input_tables(), static_cast<float*>(tensor->GetData()));

    // The instance follows each image's aspect ratio; without an instance, inference fails later.
    if (db_instance) db_instance->Reshape({{"input", {1, 3, h, w}}});
    inputs.clear();
    inputs["input"] = tensor;
}

int DBCLS::infer_db(InputMap& inputs, OutputMap& outputs) {
    if (!db_instance) return -1;
    db_instance->Run(inputs);

    vesk::DataMap& results = db_instance->GetOutputs();
    const tensor_view out = find_view(results, "out");
    const tensor_view neck_out = find_view(results, "neck_out");
    if (out.data == nullptr || neck_out.data == nullptr) return -1;
    // Outputs that do not hold what the later stages read are an engine failure, not a read past
    // their end: a four-entry probability map, and one feature map of at least cls_channels.
    if (!holds_four_dim_shape(out)) return -1;
    if (!holds_four_dim_shape(neck_out) || neck_out.shape[0] != 1 ||
        neck_out.shape[1] < cls_channels) {
        return -1;
    }

    outputs.emplace("out", out);
    outputs.emplace("neck_out", neck_out);
    return 0;
}

void DBCLS::postprocess_db(const float* prob, const std::vector<int>& shape,
                           std::vector<std::vector<cv::Point>>& quads, std::vector<float>& scores,
                           const std::vector<int>& source_size) {
    if (prob == nullptr || shape.size() != 4 || shape[2] <= 0 || shape[3] <= 0 ||
        source_size.size() < 2) {
        return;
    }
    const int map_height = shape[2];
    const int map_width = shape[3];

    // Our own copy: the view dies with the next run of the segmentation instance.
    cv::Mat prob_map(map_height, map_width, CV_32F);
    std::copy(prob, prob + size_t(map_height) * size_t(map_width), prob_map.ptr<float>());

    cv::Mat binary;
    cv::threshold(prob_map, binary, double(bin_thresh), 255, cv::THRESH_BINARY);
    binary.convertTo(binary, CV_8U, 1, 0);

    const float ry = float(source_size[1]) / float(map_height);
    const float rx = float(source_size[0]) / float(map_width);

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);

    const size_t examined = std::min(contours.size(), size_t(kMaxContours));
    for (size_t c = 0; c < examined; ++c) {
        const std::vector<cv::Point>& contour = contours[c];
        const float score = float(box_score(prob_map, contour));
        // "Not at least" so that a NaN score is never accepted.
        if (!(score >= box_thresh)) continue;

        std::vector<cv::Point> mapped;
        mapped.reserve(contour.size());
        for (const cv::Point& p : contour) {
            mapped.emplace_back(int(float(p.x) * rx), int(float(p.y) * ry));
        }
        std::vector<cv::Point2f> box(4);
        cv::minAreaRect(mapped).points(box.data());

        std::vector<cv::Point2f> expanded;
        if (unclip(box, expanded, double(unclip_ratio)) == -1) continue;

        // Decoders need quiet zone beyond the bars: lengthen the long side by a tenth.
        cv::RotatedRect region = cv::minAreaRect(expanded);
        if (region.size.width >= region.size.height) {
            region.size.width = region.size.width / 10.0f + region.size.width;
        } else {
            region.size.height = region.size.height / 10.0f + region.size.height;
        }
        cv::Point2f corners[4];
        region.points(corners);

        std::vector<cv::Point> quad;
        for (const cv::Point2f& corner : corners) quad.emplace_back(int(corner.x), int(corner.y));
        quads.push_back(order_quad_points(quad));
        scores.push_back(score);
    }
}

double DBCLS::box_score(const cv::Mat& prob_map, const std::vector<cv::Point>& contour) {
    if (contour.empty() || prob_map.empty()) return 0.0;
    const cv::Rect bounds = cv::boundingRect(contour);
    const int left = std::max(bounds.x, 0);
    const int top = std::max(bounds.y, 0);
    const int right = std::min(bounds.x + bounds.width, prob_map.cols - 1);
    const int bottom = std::min(bounds.y + bounds.height, prob_map.rows - 1);
    if (right < left || bottom < top) return 0.0;  // entirely outside the map

    const cv::Rect window(left, top, right - left + 1, bottom - top + 1);
    cv::Mat mask = cv::Mat::zeros(window.height, window.width, CV_8UC1);
    std::vector<cv::Point> shifted;
    shifted.reserve(contour.size());
    for (const cv::Point& p : contour) shifted.emplace_back(p.x - left, p.y - top);
    const cv::Point* polygon = shifted.data();
    const int points = int(shifted.size());
    cv::fillPoly(mask, &polygon, &points, 1, cv::Scalar(1), cv::LINE_8, 0, cv::Point());
    return cv::mean(prob_map(window), mask)[0];
}

int DBCLS::unclip(const std::vector<cv::Point2f>& box, std::vector<cv::Point2f>& expanded,
                  double unclip_ratio) {
    if (box.size() != 4) return -1;
    for (const cv::Point2f& p : box) {
        if (!(std::fabs(p.x) < kMaxCornerCoordinate && std::fabs(p.y) < kMaxCornerCoordinate)) {
            return -1;
        }
    }
    const double area = cv::contourArea(box);
    const double perimeter = cv::arcLength(box, true);
    if (perimeter <= kMinPerimeter || area < double(min_area)) return -1;
    const double distance = area * unclip_ratio / perimeter;

    cv::Point corners[4];
    for (int i = 0; i < 4; ++i) {
        // Halves go to the even neighbour (the default rounding mode).
        corners[i] = cv::Point(int(std::nearbyint(box[i].x)), int(std::nearbyint(box[i].y)));
    }

    // Edge i runs from corner i - 1 to corner i; each is moved outward by `distance`.
    cv::Point2f starts[4];
    cv::Point2f ends[4];
    for (int i = 0; i < 4; ++i) {
        const cv::Point& from = corners[(i + 3) % 4];
        const cv::Point& to = corners[i];
        const int dx = to.x - from.x;
        const int dy = to.y - from.y;
        const double edge_length = std::sqrt(double(dx) * dx + double(dy) * dy);
        // Corners that round to one point leave no direction to push along: the box is too small.
        if (edge_length == 0.0) return -1;
        const float k = float(distance / edge_length);
        const cv::Point2f offset(float(dy) * k, -float(dx) * k);
        starts[i] = cv::Point2f(float(to.x) + offset.x, float(to.y) + offset.y);
        ends[i] = cv::Point2f(float(from.x) + offset.x, float(from.y) + offset.y);
    }

    cv::Point2f result[4];
    for (int i = 0; i < 4; ++i) {
        const int next = (i + 1) % 4;
        const cv::Point2f u = ends[i] - starts[i];
        const cv::Point2f v = ends[next] - starts[next];
        const float dot = u.x * v.x + u.y * v.y;
        const double cosine = double(dot) / (length(u) * length(v));
        if (std::fabs(cosine) > 0.7) {
            // Nearly parallel edges meet far away; their shared end is the better corner.
            result[i] = cv::Point2f(float((ends[i].x + starts[next].x) * 0.5),
                                    float((ends[i].y + starts[next].y) * 0.5));
        } else {
            const double t = cross(starts[next] - starts[i], v) / cross(u, v);
            result[i] = cv::Point2f(float(starts[i].x + t * u.x), float(starts[i].y + t * u.y));
        }
        if (!std::isfinite(result[i].x) || !std::isfinite(result[i].y)) return -1;
    }
    expanded.insert(expanded.end(), result, result + 4);
    return 0;
}

std::vector<cv::Point> DBCLS::order_quad_points(std::vector<cv::Point> quad) {
    if (quad.size() != 4) return quad;
    int first = 0;
    for (int i = 1; i < 4; ++i) {
        if (int64_t(quad[i].x) + quad[i].y < int64_t(quad[first].x) + quad[first].y) first = i;
    }
    const cv::Point r0 = quad[first];
    const cv::Point r1 = quad[(first + 1) % 4];
    const cv::Point r2 = quad[(first + 2) % 4];
    const cv::Point r3 = quad[(first + 3) % 4];
    if (squared_distance(r0, r1) > squared_distance(r0, r3)) return {r0, r1, r2, r3};
    if (r0.x > r3.x) return {r3, r0, r1, r2};
    return {r1, r2, r3, r0};
}

void DBCLS::make_cls_inputs(const float* neck_out, const std::vector<int>& shape,
                            const std::vector<std::vector<cv::Point>>& quads, int width, int height,
                            std::vector<InputMap>& cls_inputs) {
    std::vector<float> grid(size_t(cls_size) * size_t(cls_size) * 2);
    if (quads.empty()) return;
    if (neck_out == nullptr || shape.size() != 4 || shape[0] < 1 || shape[1] < cls_channels ||
        shape[2] <= 0 || shape[3] <= 0) {
        throw std::invalid_argument("the feature map does not hold the classifier's channels");
    }

    for (const std::vector<cv::Point>& quad : quads) {
        auto tensor = std::make_shared<vesk::Data>(
            vesk::DataType::kFloat32, std::vector<int>{1, cls_channels, cls_size, cls_size});
        float* patch = static_cast<float*>(tensor->GetData());
        quad_sample_grid(quad, height, width, grid.data());
        grid_sample(neck_out, grid.data(), patch, 1, cls_channels, shape[2], shape[3], cls_size,
                    cls_size);
        cls_inputs.push_back({{"input", tensor}});
    }
}

void DBCLS::quad_sample_grid(const std::vector<cv::Point>& quad, int height, int width,
                             float* grid) {
    if (quad.size() != 4) {
        throw std::invalid_argument("a region quadrilateral needs four points");
    }
    const float side = float(cls_size);
    const cv::Point2f square[4] = {{0.0f, 0.0f}, {side, 0.0f}, {side, side}, {0.0f, side}};
    cv::Point2f target[4];
    for (int k = 0; k < 4; ++k) target[k] = cv::Point2f(float(quad[k].x), float(quad[k].y));
    const cv::Mat transform = cv::getPerspectiveTransform(square, target);
    const double* m = transform.ptr<double>();

    for (int i = 0; i < cls_size; ++i) {
        for (int j = 0; j < cls_size; ++j) {
            const double x_h = (m[1] * i + m[0] * j) + m[2];
            const double y_h = (m[4] * i + m[3] * j) + m[5];
            const double w_h = (m[7] * i + m[6] * j) + m[8];
            const float x = clamp_unit(float(x_h) / float(w_h) / float(width));
            const float y = clamp_unit(float(y_h) / float(w_h) / float(height));
            float* pair = grid + 2 * (i * cls_size + j);
            pair[0] = (x + x) - 1.0f;
            pair[1] = (y + y) - 1.0f;
        }
    }
}

int DBCLS::infer_cls(const InputMap& inputs, OutputMap& outputs) {
    if (!cls_instance) return -1;
    cls_instance->Run(inputs);
    const tensor_view out = find_view(cls_instance->GetOutputs(), "out");
    // The two logits must be there; fewer is an engine failure, not a read past the buffer.
    if (!out.holds(2)) return -1;
    outputs.emplace("out", out);
    return 0;
}

void grid_sample(const float* input, const float* grid, float* output, int64_t batch,
                 int64_t channels, int64_t in_height, int64_t in_width, int64_t out_height,
                 int64_t out_width) {
    const int64_t in_plane = in_height * in_width;
    const int64_t out_plane = out_height * out_width;
    const auto inside = [&](int64_t x, int64_t y) {
        return x >= 0 && x < in_width && y >= 0 && y < in_height;
    };
    for (int64_t n = 0; n < batch; ++n) {
        const float* in = input + n * channels * in_plane;
        float* out = output + n * channels * out_plane;
        for (int64_t h = 0; h < out_height; ++h) {
            for (int64_t w = 0; w < out_width; ++w) {
                const float* pair = grid + ((n * out_height + h) * out_width + w) * 2;
                const float ix = float(in_width - 1) * ((pair[0] + 1.0f) * 0.5f);
                const float iy = float(in_height - 1) * ((pair[1] + 1.0f) * 0.5f);
                float* target = out + h * out_width + w;
                // Far outside (or NaN) every corner is outside: zeros, without converting a
                // coordinate that no integer holds.
                if (!(ix > -2.0f && double(ix) < double(in_width) + 1.0 && iy > -2.0f &&
                      double(iy) < double(in_height) + 1.0)) {
                    for (int64_t c = 0; c < channels; ++c) target[c * out_plane] = 0.0f;
                    continue;
                }
                const int64_t x0 = int64_t(std::floor(ix));
                const int64_t y0 = int64_t(std::floor(iy));
                const int64_t x1 = x0 + 1;
                const int64_t y1 = y0 + 1;
                const float nw = (float(x1) - ix) * (float(y1) - iy);
                const float ne = (ix - float(x0)) * (float(y1) - iy);
                const float sw = (float(x1) - ix) * (iy - float(y0));
                const float se = (ix - float(x0)) * (iy - float(y0));
                const bool nw_in = inside(x0, y0);
                const bool ne_in = inside(x1, y0);
                const bool sw_in = inside(x0, y1);
                const bool se_in = inside(x1, y1);
                for (int64_t c = 0; c < channels; ++c) {
                    const float* plane = in + c * in_plane;
                    float sum = 0.0f;
                    if (nw_in) sum += plane[y0 * in_width + x0] * nw;
                    if (ne_in) sum += plane[y0 * in_width + x1] * ne;
                    if (sw_in) sum += plane[y1 * in_width + x0] * sw;
                    if (se_in) sum += plane[y1 * in_width + x1] * se;
                    target[c * out_plane] = sum;
                }
            }
        }
    }
}

std::vector<float> softmax_pair(float l0, float l1) {
    float e0 = float(std::exp(double(l0)));
    float e1 = float(std::exp(double(l1)));
    float sum = e1 + e0;
    if ((std::isinf(sum) || sum == 0.0f) && std::isfinite(l0) && std::isfinite(l1)) {
        // Logits beyond float's exponent range: shifting both by the larger keeps the ratio and
        // gives a finite pair instead of inf / inf.
        const double top = std::max(l0, l1);
        e0 = float(std::exp(double(l0) - top));
        e1 = float(std::exp(double(l1) - top));
        sum = e1 + e0;
    }
    return {e0 / sum, e1 / sum};
}
