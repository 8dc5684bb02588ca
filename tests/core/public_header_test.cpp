// The exported header must stand alone: it is included first, before anything else.
#include "lorvane_barcode_recognition.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(PublicHeader, RecordsAreUsableOnTheirOwn) {
    barcode_input input;
    barcode_ret ret;
    model_init_ret init_ret;
    EXPECT_TRUE(input.image.empty());
    EXPECT_TRUE(ret.text.empty());
    EXPECT_FALSE(ret.unreadable);
    EXPECT_EQ(init_ret.code, 0);
    static_assert(std::is_copy_constructible_v<CLorvane_barcode_recognition>);
    static_assert(std::is_nothrow_move_constructible_v<CLorvane_barcode_recognition>);
}

// Linked against the shared library the way a host links it.
TEST(PublicHeader, RunWithoutInitFailsCleanly) {
    CLorvane_barcode_recognition engine;
    cv::Mat image(10, 10, CV_8UC3, cv::Scalar::all(255));
    barcode_ret ret;
    EXPECT_EQ(engine.run(image, ret), 1);
    EXPECT_EQ(ret.code, 80);
    EXPECT_NE(ret.message.find("Models are not loaded."), std::string::npos);
}

}  // namespace
