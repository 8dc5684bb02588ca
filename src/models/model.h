#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// Common base of the detection models. The pipeline calls `detect` on the label detector and
// `detect_regions` on the region model; each model overrides exactly one of them.
//
// Results: -1 the inference engine failed, 1 nothing to report, 0 otherwise.
//
// There is deliberately no virtual destructor: a model is always created with `new` of its concrete
// class and handed at once to a shared pointer made for that class, whose deleter destroys it as
// that class. Never delete a model through a `Model*`.
class Model {
public:
    Model() = default;
    ~Model() = default;
    Model(const Model&) = default;
    Model& operator=(const Model&) = default;

    virtual int detect_regions(cv::Mat& image, std::vector<std::vector<cv::Point>>& quads,
                               std::vector<float>& scores, std::vector<std::vector<float>>& probs) {
        (void)image, (void)quads, (void)scores, (void)probs;
        return 0;
    }

    // Slots 1 to 4 and 6 to 7 are reserved: no model overrides them and nothing calls them.
    virtual int reserved_1(cv::Mat&, std::vector<float>&) { return 0; }
    virtual int reserved_2(cv::Mat&, std::vector<float>&) { return 0; }
    virtual int reserved_3(cv::Mat&, std::vector<float>&) { return 0; }
    virtual int reserved_4(cv::Mat&, std::vector<float>&) { return 0; }

    virtual int detect(cv::Mat& image, std::vector<std::vector<int>>& boxes,
                       std::vector<float>& scores) {
        (void)image, (void)boxes, (void)scores;
        return 0;
    }

    virtual int reserved_6(cv::Mat&, std::vector<float>&, std::vector<float>&) { return 0; }
    virtual int reserved_7(cv::Mat&, std::vector<float>&, std::vector<float>&) { return 0; }

private:
    // Named non-owning attributes; nothing in the system uses it yet.
    std::map<std::string, std::int32_t> attributes_;
};
