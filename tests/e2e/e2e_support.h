/*
 * Gives the end-to-end tests their inputs and a way to read the outputs. model_files builds the
 * path list that init and get_status take, from the build's model folder or from a test's own copy
 * of it. label_photo draws a synthetic label with a readable Code 128 symbol, and parse turns the
 * JSON text of a result into values to check. The file helpers work on raw bytes, so tests can
 * damage model files precisely.
 */
#pragma once
// Shared by the end-to-end tests: the test model set, files, JSON and synthetic label photos.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>
#include <opencv2/imgproc.hpp>

#include "lorvane_model_set.h"
#include "zint_render.h"

namespace lorvane_e2e {

namespace fs = std::filesystem;

// These are references into the model table, so its order decides which pair each name means.
inline constexpr const lorvane_model_pair& kDetectorPair = kLorvaneModelPairs[0];
inline constexpr const lorvane_model_pair& kSegmentationPair = kLorvaneModelPairs[1];
inline constexpr const lorvane_model_pair& kClassifierPair = kLorvaneModelPairs[2];

// The six files of init in `folder`, in order.
inline std::vector<std::string> model_files(const fs::path& folder = LORVANE_TEST_MODELS_DIR) {
    std::vector<std::string> files;
    for (std::size_t i = 0; i < kLorvaneModelFileCount; ++i)
        files.push_back((folder / lorvane_model_file(i)).string());
    return files;
}

inline std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // Stream buffer iterators keep whitespace and zero bytes; a file that cannot be opened gives
    // an empty string.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are written before the
    // caller goes on.
    std::ofstream(path, std::ios::binary) << bytes;
}

inline Json::Value parse(const std::string& text) {
    Json::Value value;
    std::istringstream stream(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors)) << text;
    return value;
}

enum class Background { plain, textured };

// A photo of a white label on a background, the waybill rendered horizontally on the label.
inline cv::Mat label_photo(const std::string& waybill, Background background, unsigned seed = 7) {
    cv::Mat photo(750, 1000, CV_8UC3, cv::Scalar(70, 120, 160));
    if (background == Background::textured) {
        cv::Mat noise(photo.size(), CV_8UC3);
        // Resetting the generator before each fill makes the texture the same for the same seed.
        cv::theRNG().state = seed;
        cv::randn(noise, cv::Scalar(110, 130, 150), cv::Scalar(30, 30, 30));
        cv::GaussianBlur(noise, photo, cv::Size(0, 0), 1.5);
    }
    const cv::Rect label(180, 140, 640, 460);
    photo(label).setTo(cv::Scalar(250, 250, 250));
    cv::rectangle(photo, cv::Rect(label.x + 20, label.y + 20, 600, 420), cv::Scalar(0, 0, 0), 2);
    cv::putText(photo, "SHIP TO: 12 HARBOUR ROAD", {label.x + 40, label.y + 70},
                cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(20, 20, 20), 2);
    lorvane_test::RenderOptions options;
    options.module_px = 2;
    options.bar_height_px = 90;
    const cv::Mat symbol = lorvane_test::render_code128(waybill, options);
    // The target must have exactly the symbol's size, or copyTo would allocate a new matrix and
    // leave the photo unchanged.
    symbol.copyTo(photo(cv::Rect(label.x + 60, label.y + 180, symbol.cols, symbol.rows)));
    return photo;
}

}  // namespace lorvane_e2e
