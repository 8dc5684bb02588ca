// The project's own model set on real photos (../shared/testdata beside the clone; skipped where
// it is absent). One row per sample folder with the number of photos that must be read at each
// quarter turn, as zxing-cpp's blackbox runner has; no folder may ever give back a wrong text.
#include "lorvane_barcode_recognition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "decoders.h"
#include "expected_photos.h"

namespace fs = std::filesystem;

namespace {

using Photo = ExpectedPhoto;

struct FolderRow {
    const char* folder;            // under ../shared/testdata
    int photos;                    // photos in the folder
    int waybills;                  // of them, with an acceptable waybill
    std::array<int, 4> min_reads;  // at 0, 90, 180 and 270 degrees clockwise
};

void PrintTo(const FolderRow& row, std::ostream* os) {
    *os << row.folder;
}

// The minimums are what the shipped model set reads; whole-image zxing-cpp (try harder) reads
// 4, 13, 2, 4 and 3 upright.
const FolderRow kFolders[] = {
    {"code128/set-1", 6, 4, {1, 1, 2, 2}}, {"code128/set-2", 14, 13, {12, 12, 12, 12}},
    {"code128/set-3", 2, 2, {0, 1, 1, 1}}, {"tickets", 8, 8, {7, 8, 8, 8}},
    {"labels", 3, 3, {3, 3, 3, 3}},
};

std::vector<std::string> model_set(const fs::path& folder) {
    std::vector<std::string> files;
    for (const char* name : {"detector.onnx", "detector.json", "segmentation.onnx",
                             "segmentation.json", "classifier.onnx", "classifier.json"}) {
        files.push_back((folder / name).string());
    }
    return files;
}

cv::Mat turned(const cv::Mat& image, int quarter_turns) {
    static const int codes[] = {cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180,
                                cv::ROTATE_90_COUNTERCLOCKWISE};
    if (quarter_turns == 0) return image;
    cv::Mat out;
    cv::rotate(image, out, codes[quarter_turns - 1]);
    return out;
}

class RealPhotoFolders : public ::testing::TestWithParam<FolderRow> {
protected:
    static void SetUpTestSuite() {
        engine_ = new CLorvane_barcode_recognition;
        model_init_ret init_ret;
        init_code_ = engine_->init(model_set(LORVANE_MODELS_DIR), 1, init_ret);
    }
    static void TearDownTestSuite() {
        delete engine_;
        engine_ = nullptr;
    }

    static CLorvane_barcode_recognition* engine_;
    static int init_code_;
};

CLorvane_barcode_recognition* RealPhotoFolders::engine_ = nullptr;
int RealPhotoFolders::init_code_ = -1;

TEST_P(RealPhotoFolders, ReadsTheMinimumAtEveryQuarterTurnAndNoWrongText) {
    const FolderRow& row = GetParam();
    const fs::path folder = fs::path(LORVANE_SHARED_DIR) / "testdata" / row.folder;
    if (!fs::is_directory(folder)) GTEST_SKIP() << "no sample photos at " << folder;
    ASSERT_EQ(init_code_, 0) << "the project's model set does not load from " << LORVANE_MODELS_DIR;

    const std::vector<Photo> photos = read_folder_photos(folder);
    ASSERT_EQ((int)photos.size(), row.photos) << folder;
    int waybills = 0;
    for (const Photo& photo : photos) waybills += !photo.waybill.empty();
    ASSERT_EQ(waybills, row.waybills) << folder;

    for (int turn = 0; turn < 4; ++turn) {
        int reads = 0;
        std::vector<std::string> missed, wrong;
        for (const Photo& photo : photos) {
            // imread turns a photo upright by its EXIF orientation, as a host would see it.
            const cv::Mat image = cv::imread(photo.path.string(), cv::IMREAD_COLOR);
            ASSERT_FALSE(image.empty()) << photo.path;
            barcode_input input;
            input.image = turned(image, turn);
            barcode_ret ret;
            EXPECT_EQ(engine_->run(input, ret), 0) << photo.path << ": " << ret.message;
            const std::string name = photo.path.filename().string();
            if (!photo.waybill.empty() && ret.text == photo.waybill) {
                ++reads;
            } else if (!ret.text.empty()) {
                wrong.push_back(name + " gave \"" + ret.text + "\"");
            } else if (!photo.waybill.empty()) {
                missed.push_back(name);
            }
        }
        std::string missed_list, wrong_list;
        for (const std::string& name : missed) missed_list += " " + name;
        for (const std::string& name : wrong) wrong_list += " " + name;
        // The measured reads, for comparing model sets; the minimums below are the test.
        std::cout << row.folder << " at " << 90 * turn << " degrees: " << reads << " of "
                  << row.waybills << " read; missed:" << missed_list << "\n";
        EXPECT_GE(reads, row.min_reads[turn])
            << row.folder << " at " << 90 * turn << " degrees; missed:" << missed_list;
        EXPECT_TRUE(wrong.empty())
            << row.folder << " at " << 90 * turn << " degrees; wrong texts:" << wrong_list;
    }
}

std::string row_name(const ::testing::TestParamInfo<FolderRow>& info) {
    std::string name = info.param.folder;
    for (char& c : name) {
        if (!std::isalnum((unsigned char)c)) c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(SharedSamples, RealPhotoFolders, ::testing::ValuesIn(kFolders), row_name);

}  // namespace
