// The project's own model set on real phone photos of shipping labels (beside the clone in
// ../shared/testdata/labels; skipped where they are absent).
#include "lorvane_barcode_recognition.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

namespace fs = std::filesystem;

namespace {

struct Expected {
    std::string tracking;
    std::set<std::string> others;
};

std::map<std::string, Expected> read_expected(const fs::path& file) {
    std::map<std::string, Expected> photos;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header: file, symbology, role, text
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream stream(line);
        for (std::string field; std::getline(stream, field, '\t');) fields.push_back(field);
        if (fields.size() < 4) continue;
        if (fields[2] == "tracking") {
            photos[fields[0]].tracking = fields[3];
        } else {
            photos[fields[0]].others.insert(fields[3]);
        }
    }
    return photos;
}

std::vector<std::string> model_set(const fs::path& folder) {
    std::vector<std::string> files;
    for (const char* name : {"detector.onnx", "detector.json", "segmentation.onnx",
                             "segmentation.json", "classifier.onnx", "classifier.json"}) {
        files.push_back((folder / name).string());
    }
    return files;
}

TEST(RealPhotos, TrackingNumberIsReadAndReferenceTextNeverReturned) {
    const fs::path labels = fs::path(LORVANE_SHARED_DIR) / "testdata" / "labels";
    if (!fs::exists(labels / "expected.tsv")) GTEST_SKIP() << "no sample photos at " << labels;
    ASSERT_TRUE(fs::exists(fs::path(LORVANE_MODELS_DIR) / "detector.onnx"))
        << "the project's model set is missing in " << LORVANE_MODELS_DIR;

    CLorvane_barcode_recognition engine;
    model_init_ret init_ret;
    ASSERT_EQ(engine.init(model_set(LORVANE_MODELS_DIR), 1, init_ret), 0);
    const auto photos = read_expected(labels / "expected.tsv");
    ASSERT_FALSE(photos.empty());
    for (const auto& [name, expected] : photos) {
        // imread turns the photo upright by its EXIF orientation, as a host would see it.
        barcode_input input;
        input.image = cv::imread((labels / name).string(), cv::IMREAD_COLOR);
        ASSERT_FALSE(input.image.empty()) << name;
        barcode_ret ret;
        EXPECT_EQ(engine.run(input, ret), 0) << name << ": " << ret.message;
        EXPECT_EQ(ret.text, expected.tracking) << name << " " << ret.info;
        EXPECT_EQ(expected.others.count(ret.text), 0u) << name;
    }
}

}  // namespace
