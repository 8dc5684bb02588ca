// Perspective cropping of quadrilaterals and index sorting.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "code.h"

namespace {

using Quad = std::vector<cv::Point>;

// An image whose every pixel tells its own position: B = x, G = y, R = x + y (mod 256).
cv::Mat position_image(int cols, int rows) {
    // cv::Mat and at() take the row before the column. The pixel at x = 250, y = 10 holds B = 250,
    // G = 10, R = 260 % 256 = 4. Values repeat after 256 columns or rows, so larger images would
    // no longer identify a position.
    cv::Mat image(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 256, y % 256, (x + y) % 256);
        }
    }
    return image;
}

TEST(CropQuads, RectangleMapsPixelsOneToOne) {
    const cv::Mat image = position_image(200, 100);
    std::vector<cv::Mat> crops;
    // The far corners lie one past the last pixel taken: x from 10 to 110 gives 100 columns, not
    // 101, and the crop's last pixel (99, 49) is the image's (109, 69).
    crop_quads(image, {Quad{{10, 20}, {110, 20}, {110, 70}, {10, 70}}}, &crops);
    ASSERT_EQ(crops.size(), 1u);
    const cv::Mat& crop = crops[0];
    EXPECT_EQ(crop.cols, 100);
    EXPECT_EQ(crop.rows, 50);
    EXPECT_EQ(crop.type(), image.type());
    for (int y = 0; y < crop.rows; ++y) {
        for (int x = 0; x < crop.cols; ++x) {
            // ASSERT stops at the first wrong pixel; EXPECT could print up to 5000 failures for
            // one shifted crop.
            ASSERT_EQ(crop.at<cv::Vec3b>(y, x), image.at<cv::Vec3b>(20 + y, 10 + x))
                << "at column " << x << ", row " << y;
        }
    }
}

TEST(CropQuads, CropOwnsItsPixels) {
    cv::Mat image = position_image(50, 50);
    std::vector<cv::Mat> crops;
    crop_quads(image, {Quad{{0, 0}, {10, 0}, {10, 10}, {0, 10}}}, &crops);
    const cv::Vec3b before = crops[0].at<cv::Vec3b>(0, 0);
    // A crop that shared the image's memory would turn white here, while its first pixel was black
    // before.
    image.setTo(cv::Scalar(255, 255, 255));
    EXPECT_EQ(crops[0].at<cv::Vec3b>(0, 0), before);
}

struct SizeCase {
    const char* name;
    Quad quad;
    int cols;
    int rows;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << c.name;
}

class CropQuadsSize : public testing::TestWithParam<SizeCase> {};

TEST_P(CropQuadsSize, SidesAreTheLongerOppositeSidesRoundedDown) {
    const SizeCase& c = GetParam();
    std::vector<cv::Mat> crops;
    // The image is only 64 pixels square, yet one case expects 100 columns: the size follows from
    // the corners alone and is not clipped to the image.
    crop_quads(position_image(64, 64), {c.quad}, &crops);
    ASSERT_EQ(crops.size(), 1u);
    EXPECT_EQ(crops[0].cols, c.cols);
    EXPECT_EQ(crops[0].rows, c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CropQuadsSize,
    testing::Values(
        // Squared sides 50, 18, 50, 18: roots 7.07 and 4.24.
        SizeCase{"rotated_square", Quad{{0, 0}, {5, 5}, {2, 8}, {-3, 3}}, 7, 4},
        // Top 40, bottom 34, right sqrt(404), left sqrt(416) = 20.4.
        SizeCase{"trapezium", Quad{{0, 0}, {40, 0}, {38, 20}, {4, 20}}, 40, 20},
        SizeCase{"outside_image", Quad{{-10, -10}, {90, -10}, {90, 10}, {-10, 10}}, 100, 20}),
    [](const testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

TEST(CropQuads, TrapeziumStretchesShorterBottomToFullWidth) {
    // A white trapezium on black: the bottom corners of the crop land on its bottom corners.
    cv::Mat image(30, 50, CV_8UC3, cv::Scalar(0, 0, 0));
    // The bottom side runs from x = 4 to x = 38, so 34 pixels are spread over the 40 columns set
    // by the top side.
    const Quad quad{{0, 0}, {40, 0}, {38, 20}, {4, 20}};
    cv::fillConvexPoly(image, quad, cv::Scalar(255, 255, 255));
    std::vector<cv::Mat> crops;
    crop_quads(image, {quad}, &crops);
    const cv::Mat& crop = crops[0];
    // Row 18 of the crop is sampled one pixel in from each side, with a threshold instead of 255,
    // because interpolation may blend edge pixels with the black background. Without the stretch,
    // column 1 would show image x = 1, which is left of the trapezium's edge at that height (about
    // 3.6) and black.
    EXPECT_GT(crop.at<cv::Vec3b>(crop.rows - 2, 1)[0], 128);
    EXPECT_GT(crop.at<cv::Vec3b>(crop.rows - 2, crop.cols - 2)[0], 128);
}

TEST(CropQuads, PixelsOutsideTheImageAreBlack) {
    cv::Mat image(20, 20, CV_8UC3, cv::Scalar(200, 200, 200));
    std::vector<cv::Mat> crops;
    crop_quads(image, {Quad{{-10, 0}, {10, 0}, {10, 10}, {-10, 10}}}, &crops);
    // Crop column 2 is image x = -10 + 2 = -8, outside the image; column 15 is x = 5, inside it.
    EXPECT_EQ(crops[0].at<cv::Vec3b>(5, 2), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(crops[0].at<cv::Vec3b>(5, 15), cv::Vec3b(200, 200, 200));
}

TEST(CropQuads, ZeroWidthStillAppendsOneEntry) {
    std::vector<cv::Mat> crops;
    // p0 = p1 and p3 = p2: top and bottom sides of length 0.
    EXPECT_NO_THROW(
        crop_quads(position_image(32, 32), {Quad{{5, 5}, {5, 5}, {5, 15}, {5, 15}}}, &crops));
    // Only the count is checked: a degenerate quad still takes its place, so entry i of the output
    // belongs to quad i. MatchCropQuadsSizeAndPixels compares the size of such an entry.
    EXPECT_EQ(crops.size(), 1u);
}

TEST(CropQuads, AppendsAfterExistingCropsInOrder) {
    std::vector<cv::Mat> crops{cv::Mat(3, 3, CV_8UC3)};
    crop_quads(position_image(64, 64),
               {Quad{{0, 0}, {10, 0}, {10, 5}, {0, 5}}, Quad{{0, 0}, {20, 0}, {20, 8}, {0, 8}}},
               &crops);
    ASSERT_EQ(crops.size(), 3u);
    // The three widths differ, so they show both that the earlier entry stayed in front and that
    // the new crops follow the order of the quads.
    EXPECT_EQ(crops[0].cols, 3);
    EXPECT_EQ(crops[1].cols, 10);
    EXPECT_EQ(crops[2].cols, 20);
}

TEST(CropQuads, EmptyListLeavesCropsAlone) {
    std::vector<cv::Mat> crops{cv::Mat(3, 3, CV_8UC3)};
    crop_quads(position_image(8, 8), {}, &crops);
    EXPECT_EQ(crops.size(), 1u);
}

TEST(CropQuads, ShortEntryIsRefusedAfterEarlierCrops) {
    std::vector<cv::Mat> crops;
    EXPECT_THROW(
        crop_quads(position_image(32, 32),
                   {Quad{{0, 0}, {10, 0}, {10, 5}, {0, 5}}, Quad{{0, 0}, {1, 1}, {2, 2}}}, &crops),
        std::invalid_argument);
    // The list is not checked as a whole beforehand. The first quad's crop is already appended
    // when the three-point quad throws, so a caller that catches the exception finds partial
    // output.
    EXPECT_EQ(crops.size(), 1u);
}

// The pipeline warps lazily from plan_quad_crop and warp_quad_crop; warped_size must name the
// size it will get, degenerate sides included, and the pixels must be crop_quads' own.
TEST(QuadCropSteps, MatchCropQuadsSizeAndPixels) {
    const cv::Mat image = position_image(90, 60);
    const std::vector<Quad> quads = {
        Quad{{10, 20}, {70, 20}, {70, 45}, {10, 45}},      // rectangle
        Quad{{0, 0}, {40, 0}, {38, 20}, {4, 20}},          // trapezium
        Quad{{20, 5}, {60, 15}, {55, 35}, {15, 25}},       // rotated
        Quad{{-10, -5}, {100, -5}, {100, 70}, {-10, 70}},  // beyond every edge
        Quad{{5, 5}, {5, 5}, {5, 15}, {5, 15}},            // width 0
        Quad{{5, 5}, {30, 5}, {30, 5}, {5, 5}},            // height 0
    };
    for (const Quad& quad : quads) {
        SCOPED_TRACE(testing::PrintToString(quad));
        std::vector<cv::Mat> expected;
        crop_quads(image, {quad}, &expected);
        const QuadCrop plan = plan_quad_crop(quad);
        const cv::Mat crop = warp_quad_crop(image, plan);
        EXPECT_EQ(warped_size(plan, image), expected[0].size());
        // This must hold before the norm below, since cv::norm raises an exception for matrices of
        // different sizes.
        ASSERT_EQ(crop.size(), expected[0].size());
        // NORM_INF is the largest difference over all pixels and channels, so 0 means identical
        // content.
        EXPECT_EQ(cv::norm(crop, expected[0], cv::NORM_INF), 0.0);
        EXPECT_FALSE(crop.data == image.data);
    }
    // The planning step itself refuses three points, before there is any image to warp.
    EXPECT_THROW(plan_quad_crop(Quad{{0, 0}, {1, 1}, {2, 2}}), std::invalid_argument);
}

TEST(Argsort, OrdersFloatsAndIntegers) {
    // The results are positions, not values: 0.9 stands at 1, 0.5 at 2 and 0.2 at 0.
    EXPECT_EQ(argsort(std::vector<float>{0.2f, 0.9f, 0.5f}, true), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(argsort(std::vector<float>{0.2f, 0.9f, 0.5f}, false), (std::vector<int>{0, 2, 1}));
    EXPECT_EQ(argsort(std::vector<int>{-1, 3, 0}, true), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(argsort(std::vector<int>{-1, 3, 0}, false), (std::vector<int>{0, 2, 1}));
    EXPECT_TRUE(argsort(std::vector<int>{}, true).empty());
    EXPECT_TRUE(argsort(std::vector<float>{}, false).empty());
}

TEST(Argsort, EqualValuesGiveEachPositionOnce) {
    std::vector<int> order = argsort(std::vector<int>{5, 5}, true);
    // The order among equal values is left open, so the positions are sorted before comparing. A
    // position given twice, such as {0, 0}, would still fail.
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

TEST(Argsort, NaNGoesLastWithoutBreakingTheSort) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Long enough for std::sort to leave insertion sort, where a broken order runs off the range.
    std::vector<float> values;
    // Every third value is NaN, 67 of the 200; the other 133 repeat the numbers 0 to 16, so ties
    // are covered as well.
    for (int i = 0; i < 200; ++i) values.push_back(i % 3 == 0 ? nan : (float)(i % 17));
    for (bool descending : {true, false}) {
        const std::vector<int> order = argsort(values, descending);
        ASSERT_EQ(order.size(), values.size());
        // With the size check above, no index seen twice means that each of the 200 positions
        // appears exactly once.
        std::vector<bool> seen(values.size(), false);
        for (int index : order) {
            ASSERT_FALSE(seen[index]);
            seen[index] = true;
        }
        // Counts the leading numbers. From there on all entries must be NaN, whichever direction
        // was asked for.
        std::size_t first_nan = 0;
        while (first_nan < order.size() && !std::isnan(values[order[first_nan]])) ++first_nan;
        for (std::size_t i = first_nan; i < order.size(); ++i)
            EXPECT_TRUE(std::isnan(values[order[i]]));
        // Neighbouring pairs are enough to prove the order. The loop stops before the NaN part,
        // where both >= and <= would be false.
        for (std::size_t i = 1; i < first_nan; ++i) {
            const float a = values[order[i - 1]], b = values[order[i]];
            EXPECT_TRUE(descending ? a >= b : a <= b);
        }
    }
}

}  // namespace
