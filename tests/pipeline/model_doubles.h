#pragma once
// Scripted stand-ins for the two detection models.

#include <functional>
#include <stdexcept>
#include <vector>

#include "models/model.h"

// Returns scripted boxes and scores, -1, or throws.
class ScriptedDetector : public Model {
public:
    std::vector<std::vector<int>> boxes;
    std::vector<float> scores;
    int result = 0;
    bool throws = false;
    int calls = 0;

    int detect(cv::Mat&, std::vector<std::vector<int>>& out_boxes,
               std::vector<float>& out_scores) override {
        ++calls;
        if (throws) throw std::runtime_error("detector failed");
        if (result == -1) return -1;
        out_boxes.insert(out_boxes.end(), boxes.begin(), boxes.end());
        out_scores.insert(out_scores.end(), scores.begin(), scores.end());
        return out_boxes.empty() ? 1 : result;
    }
};

// Returns scripted quadrilaterals and class probabilities, -1, or throws; keeps the image it saw.
class ScriptedRegions : public Model {
public:
    std::vector<std::vector<cv::Point>> quads;
    std::vector<std::vector<float>> probs;
    int result = 0;
    bool throws = false;
    int calls = 0;
    cv::Mat seen;

    int detect_regions(cv::Mat& image, std::vector<std::vector<cv::Point>>& out_quads,
                       std::vector<float>& out_scores,
                       std::vector<std::vector<float>>& out_probs) override {
        ++calls;
        seen = image;
        if (throws) throw std::runtime_error("regions failed");
        if (result == -1) return -1;
        out_quads.insert(out_quads.end(), quads.begin(), quads.end());
        out_scores.assign(quads.size(), 1.f);
        out_probs.insert(out_probs.end(), probs.begin(), probs.end());
        return result;
    }
};

// A quadrilateral covering the rectangle of the given corner and size.
inline std::vector<cv::Point> rect_quad(int x, int y, int w, int h) {
    return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
}
