// The engine object as a handle: banner, copies, moves and runs without models.
#include "lorvane_barcode_recognition.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

const std::string kBanner = "Beginning Lorvane Barcode Recognition Engine...\n";

// The banner belongs to each object, not to the process, so two constructions print it twice.
TEST(EngineObject, EachConstructionPrintsOneBanner) {
    testing::internal::CaptureStdout();
    CLorvane_barcode_recognition first;
    CLorvane_barcode_recognition second;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kBanner + kBanner);
}

TEST(EngineObject, CopyMoveAndAssignmentPrintNothing) {
    // Both objects are made before the capture starts, which keeps their banners out of the
    // compared text.
    CLorvane_barcode_recognition a, b;
    testing::internal::CaptureStdout();
    {
        CLorvane_barcode_recognition copy(a);
        // The emptied copy and the moved object are destroyed inside the capture, so output from a
        // destructor would fail the test too.
        CLorvane_barcode_recognition moved(std::move(copy));
        b = a;
        b = std::move(moved);
        // Assigning through a reference gives self-assignment without the compiler warning that "b
        // = b" can raise.
        auto& self = b;
        b = self;
        b = std::move(self);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(EngineObject, MovedFromObjectIsSafeToUseAssignAndDestroy) {
    CLorvane_barcode_recognition source;
    CLorvane_barcode_recognition target(std::move(source));

    cv::Mat image(8, 8, CV_8UC3, cv::Scalar::all(0));
    barcode_ret ret;
    // A marker that shows a failed run leaves the text as it was, although it fills code, message
    // and info.
    ret.text = "KEEP-ME";
    EXPECT_EQ(source.run(image, ret), 1);
    EXPECT_EQ(ret.code, 80);
    EXPECT_NE(ret.message.find("Models are not loaded."), std::string::npos);
    EXPECT_EQ(ret.text, "KEEP-ME");
    EXPECT_NE(ret.info.find("\"total\":"), std::string::npos);

    model_init_ret init_ret;
    EXPECT_EQ(source.init({}, 1, init_ret), 1);  // wrong count is checked first
    EXPECT_EQ(init_ret.code, 2);

    source = target;  // assigning to a moved-from object gives it a handle again
    EXPECT_EQ(source.run(image, ret), 1);
    EXPECT_EQ(ret.code, 80);
}

TEST(EngineObject, RunBeforeInitReportsMissingModels) {
    CLorvane_barcode_recognition engine;
    barcode_input input;
    input.image = cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(0));
    barcode_ret ret;
    EXPECT_EQ(engine.run(input, ret), 1);
    EXPECT_EQ(ret.code, 80);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // line number after the colon stays open, so edits to the source do not break it.
    EXPECT_EQ(ret.message.rfind("[code.cpp:", 0), 0u) << ret.message;
    EXPECT_EQ(ret.result.substr(0, 4), "null");
}

}  // namespace
