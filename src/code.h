#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>
#include <opencv2/core.hpp>

class Model;
struct barcode_ret;

// One JSON document of the status record: null until its first write, an object from then on.
class json_document {
public:
    json_document();

    // Sets member `key` of the document, replacing an earlier value.
    void set_json_value(std::string key, Json::Value value);
    // Appends `value` to the array under `key`, creating the array on first use.
    void append_json_value(std::string key, Json::Value value);
    // The document as compact JSON text (no spaces, no line breaks).
    std::string to_json_text();

    Json::Value root;
};

// The process-wide outcome of the latest request: status, timings and the label box.
class run_status {
public:
    int code = 0;
    std::string message;
    json_document info;
    json_document result;

    void reset();
    void set_error(const char* file, int line, const char* function, int code, std::string text);
    void set_time(std::string key, Json::Value value);
};

// The failure of a request on an engine without its two models (no successful init, or its models
// were moved to another object).
constexpr int kModelsNotLoaded = 80;
constexpr const char* kModelsNotLoadedText = "Models are not loaded.";

// The process's status record, created on first use and never freed.
run_status* get_run_status();

// The part of a source path after its last '\\' or '/'.
const char* source_base_name(const char* path);

// Milliseconds since `start` (a tick count converted to double).
double elapsed_ms(double start);
// A duration in milliseconds as fixed-point text with two decimals ("12.35").
std::string format_ms(double ms);

// Straightens every quadrilateral into an upright crop whose sides are its longer opposite sides
// and appends the crops to `crops` in order. An entry of fewer than four points is refused with
// std::invalid_argument (crops appended before it stay).
void crop_quads(cv::Mat image, std::vector<std::vector<cv::Point>> quads,
                std::vector<cv::Mat>* crops);

// crop_quads in two steps, so that the pipeline checks every quadrilateral at once and warps only
// the crops it decodes.
struct QuadCrop {
    cv::Size size;      // w x h as crop_quads computes them
    cv::Mat transform;  // quadrilateral to upright crop
};
// Size and transform of one quadrilateral's crop; fewer than four points is refused as in
// crop_quads.
QuadCrop plan_quad_crop(const std::vector<cv::Point>& quad);
// The size of the image that warp_quad_crop makes from `image` (the warp answers an empty size
// with the source's size).
cv::Size warped_size(const QuadCrop& plan, const cv::Mat& image);
// The crop itself, owning its pixels: the same image crop_quads appends.
cv::Mat warp_quad_crop(const cv::Mat& image, const QuadCrop& plan);

// Positions of `values` ordered by value; equal values come out in no fixed order.
std::vector<int> argsort(const std::vector<int>& values, bool descending);
std::vector<int> argsort(const std::vector<float>& values, bool descending);

// Runs the pipeline of the given version; only version 2 exists, other versions do nothing.
int run_pipeline(int version, std::vector<std::shared_ptr<Model>> models, cv::Mat* image,
                 barcode_ret* ret);
int pipeline_v2(std::shared_ptr<Model> detector, std::shared_ptr<Model> region_model,
                cv::Mat* image, barcode_ret* ret);
