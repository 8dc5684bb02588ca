// The pipeline with the real decoders on rendered Code 128 symbols.
#include <gtest/gtest.h>

#include <memory>

#include "code.h"
#include "lorvane_barcode_recognition.h"
#include "model_doubles.h"
#include "zint_render.h"

namespace {

// A white label photo with Code 128 symbols at known places; the doubles report those places.
class PipelineDecode : public testing::Test {
public:
    void SetUp() override {
        get_run_status()->reset();
        detector->boxes = {{0, 0, photo.cols, photo.rows}};
        detector->scores = {0.9f};
    }

    // Draws `text` at (x, y) and reports its region; returns the region's rectangle.
    cv::Rect add_symbol(const std::string& text, int x, int y, int module_px, float prob = 0.9f) {
        lorvane_test::RenderOptions options;
        options.module_px = module_px;
        options.bar_height_px = 20 * module_px;
        const cv::Mat symbol = lorvane_test::render_code128(text, options);
        const cv::Rect where(x, y, symbol.cols, symbol.rows);
        symbol.copyTo(photo(where));
        regions->quads.push_back(rect_quad(where.x, where.y, where.width, where.height));
        regions->probs.push_back({prob, 1.f - prob});
        return where;
    }

    int run() { return run_pipeline(2, {detector, regions}, &photo, &ret); }
    Json::Value& info() { return get_run_status()->info.root; }

    std::shared_ptr<ScriptedDetector> detector = std::make_shared<ScriptedDetector>();
    std::shared_ptr<ScriptedRegions> regions = std::make_shared<ScriptedRegions>();
    cv::Mat photo = cv::Mat(600, 900, CV_8UC3, cv::Scalar::all(255));
    barcode_ret ret;
};

TEST_F(PipelineDecode, ReadsTheWaybillWithZxingFirst) {
    add_symbol("1Z999AA10123456784", 40, 40, 3);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(ret.text, "1Z999AA10123456784");
    EXPECT_EQ(info()["zxing"].size(), 1u);
    EXPECT_FALSE(info().isMember("zbar"));
}

TEST_F(PipelineDecode, LargerCropWinsWhenTwoAreReadable) {
    add_symbol("SMALL-123456", 40, 40, 2);
    add_symbol("LARGE-654321", 40, 250, 4);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(ret.text, "LARGE-654321");
    EXPECT_EQ(info()["zxing"].size(), 1u);
}

TEST_F(PipelineDecode, TextsThatFailTheCheckAreNotAccepted) {
    // Both decoders read these, but a waybill needs 6 to 32 letters, digits and hyphens.
    add_symbol("AB12", 40, 40, 3);
    add_symbol("CA 859 2-37", 40, 250, 3);
    ret.text = "EARLIER";
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(ret.text, "EARLIER");
    EXPECT_TRUE(ret.unreadable);
    EXPECT_EQ(info()["zxing"].size(), 2u);
    EXPECT_EQ(info()["zbar"].size(), 2u);
    EXPECT_TRUE(info().isMember("waybill"));
}

TEST_F(PipelineDecode, UnselectedSymbolIsNeverRead) {
    add_symbol("NOT-SELECTED-1", 40, 40, 3, 0.5f);
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(ret.text.empty());
    EXPECT_FALSE(ret.unreadable);
    EXPECT_FALSE(info().isMember("zxing"));
}

}  // namespace
