// The region model's own steps: input size and tensor, regions from a probability map, box
// expansion, point order, patch sampling and the class probabilities.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "fake_instance.h"
#include "input_reference.h"
#include "models/dbcls.h"

namespace {

using models_test::FakeInstance;
using Quad = std::vector<cv::Point>;

// The run callback does nothing and leaves the outputs empty, which is enough for tests that call
// preprocess_db alone and then look at the reshapes the instance recorded.
std::shared_ptr<FakeInstance> idle_instance() {
    return std::make_shared<FakeInstance>([](const vesk::DataMap&, vesk::DataMap&) {});
}

// One image size and the tensor size it must lead to. Both pairs are width first, while the tensor
// shape checked below is {1, 3, h, w}, so the two numbers swap places there.
struct InputSizeCase {
    int cols, rows;
    int w, h;  // 0 x 0: no input
};

TEST(DbclsPreprocess, ScalesTheLongSideTo576AndFloorsTheShortSideTo32) {
    // The long side becomes 576 and the other side is scaled by the same ratio, then cut down to a
    // multiple of 32. 640 x 480 gives 480 * 0.9 = 432, so 416; 1800 x 100 gives exactly 32 and is
    // kept, while 1800 x 99 gives 31.68, which floors to 0 and means no input. The 139 x 139 row
    // expects 544 for its height: the scaled side ends just under 576 in floating point and loses
    // a whole step of 32.
    const InputSizeCase cases[] = {
        {1000, 600, 576, 320}, {600, 1000, 320, 576}, {640, 480, 576, 416}, {300, 200, 576, 384},
        {100, 100, 576, 576},  {1800, 100, 576, 32},  {139, 139, 576, 544}, {1800, 99, 0, 0},
        {1000, 55, 0, 0},      {99, 1800, 0, 0},      {1, 1, 576, 576},     {3000, 2000, 576, 384},
    };
    for (const InputSizeCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cols << " x " << c.rows);
        auto instance = idle_instance();
        DBCLS dbcls(instance, nullptr);
        cv::Mat image(c.rows, c.cols, CV_8UC3, cv::Scalar(10, 20, 30));
        DBCLS::InputMap inputs;
        dbcls.preprocess_db(image, inputs);
        // A refused size must leave no trace: no tensor in the map and no reshape sent to the
        // instance. The loop moves on here because the lookup of "input" below would throw on an
        // empty map.
        if (c.w == 0) {
            EXPECT_TRUE(inputs.empty());
            EXPECT_TRUE(instance->reshapes.empty());
            continue;
        }
        ASSERT_EQ(inputs.size(), 1u);
        const std::vector<int> shape = {1, 3, c.h, c.w};
        EXPECT_EQ(inputs.at("input")->GetShape(), shape);
        // The instance must be told the shape once per input, and it must be the shape of the
        // tensor itself, since the run that follows feeds that tensor.
        ASSERT_EQ(instance->reshapes.size(), 1u);
        EXPECT_EQ(instance->reshapes[0], (vesk::ShapeMap{{"input", shape}}));
    }
}

TEST(DbclsPreprocess, SubtractsTheChannelMeansAndDividesBy255) {
    DBCLS dbcls(nullptr, nullptr);  // no instance: no reshape, still an input
    cv::Mat image(100, 100, CV_8UC3, cv::Scalar(0, 128, 255));
    DBCLS::InputMap inputs;
    dbcls.preprocess_db(image, inputs);
    ASSERT_EQ(inputs.size(), 1u);
    const float* data = static_cast<const float*>(inputs.at("input")->GetData());
    // A square image scales to 576 x 576, and the tensor is planar, so the three colours start at
    // 0, plane and 2 * plane.
    const size_t plane = 576 * 576;
    // These three lines compare each short float constant with the full decimal value of the mean.
    // They hold only if both name the same float, which the exact comparisons below depend on.
    EXPECT_EQ(122.67892f, 122.67891693115234);
    EXPECT_EQ(116.66877f, 116.66876983642578);
    EXPECT_EQ(104.00699f, 104.00698852539062);
    // The image has one colour, so the first, middle and last value of each plane are enough to
    // show that the whole plane was written.
    for (size_t at : {size_t(0), plane / 2, plane - 1}) {
        // The image is stored blue first as (0, 128, 255), yet plane 0 expects the 255, so the
        // channels are reversed on the way into the tensor. The comparison is exact: the
        // subtraction is done in float and the division in double before rounding to float, and
        // another order of these steps could differ in the last bit. Here the value is about
        // 0.519.
        EXPECT_EQ(data[at], float(double(255.0f - 122.67892f) / 255.0));
        EXPECT_EQ(data[plane + at], float(double(128.0f - 116.66877f) / 255.0));
        EXPECT_EQ(data[2 * plane + at], float(double(0.0f - 104.00699f) / 255.0));
    }
}

// Gives the expected tensor value for one pixel, with plane 0 to 2 choosing the mean. It repeats
// the float subtraction and double division of the exact test above, so it can be handed to
// expect_input_planes as the reference.
float db_value(int plane, uchar v) {
    const float means[3] = {122.67892f, 116.66877f, 104.00699f};
    return float(double(float(v) - means[plane]) / 255.0);
}

// As for the detector: a held tensor is never refilled, a released one is refilled whole, also
// after an input of another shape.
TEST(DbclsPreprocess, FillsEveryValueAndLeavesHeldTensorsAlone) {
    DBCLS dbcls(nullptr, nullptr);
    cv::Mat first = models_test::noise_photo(700, 500, 21);
    cv::Mat second = models_test::noise_photo(500, 700, 22);
    // Both maps stay filled after the first two calls, so two tensors of the same shape are alive
    // at once and the second call may not hand out the first one again.
    DBCLS::InputMap held, next;
    dbcls.preprocess_db(first, held);
    dbcls.preprocess_db(first, next);
    models_test::expect_input_planes(held.at("input"), first, {576, 384}, db_value);
    // Clearing the map drops its reference to the tensor, which is what allows the next call to
    // use that memory again, this time for a 384 x 576 input in place of 576 x 384.
    next.clear();
    dbcls.preprocess_db(second, next);
    // The held tensor is compared a second time after the other image went through, which would
    // show a buffer that was refilled while still in use.
    models_test::expect_input_planes(held.at("input"), first, {576, 384}, db_value);
    models_test::expect_input_planes(next.at("input"), second, {384, 576}, db_value);
    held.clear();
    next.clear();
    // With both maps cleared, the first image comes back after one of another shape. A value left
    // over from the second image would differ from the noise expected here.
    dbcls.preprocess_db(first, next);
    models_test::expect_input_planes(next.at("input"), first, {576, 384}, db_value);
}

TEST(DbclsPreprocess, RefusesImagesItCannotConvert) {
    DBCLS dbcls(nullptr, nullptr);
    DBCLS::InputMap inputs;
    cv::Mat empty;
    EXPECT_THROW(dbcls.preprocess_db(empty, inputs), cv::Exception);
    cv::Mat two_channels(100, 100, CV_8UC2, cv::Scalar(9, 9));
    EXPECT_THROW(dbcls.preprocess_db(two_channels, inputs), cv::Exception);
    cv::Mat deep(100, 100, CV_32FC3, cv::Scalar(9, 9, 9));
    EXPECT_THROW(dbcls.preprocess_db(deep, inputs), cv::Exception);
    // The three refused images used the same map, so a failed conversion must not leave a
    // half-made entry behind.
    EXPECT_TRUE(inputs.empty());
    // One channel is taken as grey.
    cv::Mat grey(100, 100, CV_8UC1, cv::Scalar(9));
    dbcls.preprocess_db(grey, inputs);
    // A grey image still gives three planes, because the model input has a fixed channel count of
    // 3.
    EXPECT_EQ(inputs.at("input")->GetShape(), (std::vector<int>{1, 3, 576, 576}));
}

TEST(DbclsBoxScore, AveragesTheMapInsideTheContourOnly) {
    DBCLS dbcls(nullptr, nullptr);
    cv::Mat map(10, 10, CV_32F, cv::Scalar(0.0f));
    // Block x 2..5, y 3..5 with varied values; the column beyond it (x 6) lies in the clipped
    // window but outside the polygon.
    double sum = 0;
    for (int y = 3; y <= 5; ++y) {
        for (int x = 2; x <= 5; ++x) {
            // The values run from 0.1 at (2, 3) to 0.6 at (5, 5), so a row or column left out of
            // the average changes the result.
            map.at<float>(y, x) = 0.1f * float(x + y - 4);
            sum += map.at<float>(y, x);
        }
    }
    map.col(6).setTo(1.0f);
    const Quad contour = {{2, 3}, {2, 5}, {5, 5}, {5, 3}};
    // The contour points belong to the region, so the block is 4 x 3 = 12 pixels and the mean is
    // 4.2 / 12 = 0.35. Counting the column of ones at x 6 as well would give 7.2 / 15 = 0.48.
    EXPECT_NEAR(dbcls.box_score(map, contour), sum / 12.0, 1e-6);

    // A contour at the map's far corner is clipped to it.
    map.setTo(0.5f);
    // The contour touches x 9 and y 9, the last valid indices of the 10 x 10 map, so a window that
    // reaches one pixel further has to be cut back before it is read.
    EXPECT_NEAR(dbcls.box_score(map, {{6, 7}, {6, 9}, {9, 9}, {9, 7}}), 0.5, 1e-6);
}

// Builds the four corners of a rectangle from its centre, size and angle in degrees. The vector is
// sized first because points() writes four entries through a bare pointer.
std::vector<cv::Point2f> rectangle_box(cv::Point2f centre, cv::Size2f size, float angle = 0) {
    std::vector<cv::Point2f> box(4);
    cv::RotatedRect(centre, size, angle).points(box.data());
    return box;
}

TEST(DbclsUnclip, PushesEveryEdgeOutByAreaTimesRatioOverPerimeter) {
    DBCLS dbcls(nullptr, nullptr);
    std::vector<cv::Point2f> expanded = {{1, 1}};  // appended to
    // The area is 2000 and the perimeter 240, so each edge moves out by 2000 * 1.2 / 240 = 10, and
    // 100 x 20 becomes 120 x 40 around the same centre.
    ASSERT_EQ(dbcls.unclip(rectangle_box({60, 50}, {100, 20}), expanded, 1.2), 0);
    ASSERT_EQ(expanded.size(), 5u);
    // The point that was in the list beforehand is skipped, otherwise it would stretch the
    // rectangle towards (1, 1).
    const cv::RotatedRect grown =
        cv::minAreaRect(std::vector<cv::Point2f>(expanded.begin() + 1, expanded.end()));
    EXPECT_NEAR(grown.center.x, 60, 1e-4);
    EXPECT_NEAR(grown.center.y, 50, 1e-4);
    // minAreaRect may report either side as the width, so the sides are compared as longer and
    // shorter.
    EXPECT_NEAR(std::max(grown.size.width, grown.size.height), 120, 1e-3);
    EXPECT_NEAR(std::min(grown.size.width, grown.size.height), 40, 1e-3);
}

TEST(DbclsUnclip, DropsBoxesTooSmallOrWithoutDirection) {
    struct Case {
        const char* name;
        std::vector<cv::Point2f> box;
        int result;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // An area of exactly 200 is still accepted and 199.9 is not. The other rows have no usable
    // area, edge direction or corner count, and each must be turned down with -1.
    const Case cases[] = {
        {"area 200", rectangle_box({50, 50}, {20, 10}), 0},
        {"area 199.9", rectangle_box({50, 50}, {19.99f, 10}), -1},
        {"a point", {{5, 5}, {5, 5}, {5, 5}, {5, 5}}, -1},
        // Area 240, but two corners round onto the other two: no edge direction.
        {"coinciding corners", {{0, 0}, {0.4f, 0}, {0.4f, 600}, {0, 600}}, -1},
        {"not a number", {{nan, 0}, {100, 0}, {100, 50}, {0, 50}}, -1},
        {"three corners", {{0, 0}, {100, 0}, {100, 50}}, -1},
    };
    DBCLS dbcls(nullptr, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<cv::Point2f> expanded;
        EXPECT_EQ(dbcls.unclip(c.box, expanded, 1.2), c.result);
        // A rejected box appends nothing, so a caller can rely on the list growing by four points
        // or not at all.
        EXPECT_EQ(expanded.size(), c.result == 0 ? 4u : 0u);
        for (const cv::Point2f& p : expanded) EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
    }
}

TEST(DbclsOrderQuadPoints, StartsNearTheSmallestSumWithALongFirstEdge) {
    // The expected order is the same ring of corners with another start, never a reversed one. In
    // the first quad (5, 5) has the smallest x + y and its edge of 100 is long, so it leads. In
    // the second the edge from (5, 5) is only 40 long, so the start moves on to (45, 5), whose
    // edge is 100. In the third two corners share the sum 30, and (-10, 40) leads because its edge
    // is the long one. The last quad shows that large coordinates work too.
    const std::pair<Quad, Quad> cases[] = {
        {{{5, 40}, {5, 5}, {105, 5}, {105, 40}}, {{5, 5}, {105, 5}, {105, 40}, {5, 40}}},
        {{{5, 105}, {5, 5}, {45, 5}, {45, 105}}, {{45, 5}, {45, 105}, {5, 105}, {5, 5}}},
        {{{30, 0}, {40, 10}, {0, 50}, {-10, 40}}, {{-10, 40}, {30, 0}, {40, 10}, {0, 50}}},
        {{{10, 10}, {10, 50}, {200, 50}, {200, 10}}, {{10, 50}, {200, 50}, {200, 10}, {10, 10}}},
        {{{6000, 6000}, {6100, 6000}, {6100, 6050}, {6000, 6050}},
         {{6000, 6000}, {6100, 6000}, {6100, 6050}, {6000, 6050}}},
    };
    DBCLS dbcls(nullptr, nullptr);
    for (const auto& [quad, expected] : cases) {
        SCOPED_TRACE(::testing::Message() << "first point " << quad[0]);
        EXPECT_EQ(dbcls.order_quad_points(quad), expected);
    }
}

// A probability map of `rows` x `cols` holding `value` inside each rectangle.
cv::Mat probability_map(int rows, int cols, const std::vector<cv::Rect>& blobs, float value = 1) {
    cv::Mat map(rows, cols, CV_32F, cv::Scalar(0.0f));
    // The indexed map is a view on the same pixels, so setTo writes into the map itself. Each
    // rectangle must lie inside the map, or OpenCV throws.
    for (const cv::Rect& blob : blobs) map(blob).setTo(value);
    return map;
}

// The two lists run in parallel: scores[i] belongs to quads[i].
struct Regions {
    std::vector<Quad> quads;
    std::vector<float> scores;
};

// Runs postprocess_db on a map and returns the lists. The regions parameter is taken by value and
// filled further, so a test can pass earlier entries and still compare with its own unchanged
// copy.
Regions regions_of(const cv::Mat& map, cv::Size source, Regions regions = {}) {
    DBCLS dbcls(nullptr, nullptr);
    cv::Mat copy = map.clone();
    // The map shape is given as rows then columns, but the source size as width then height. The
    // ratio between the two sizes sets the scale from map to image.
    dbcls.postprocess_db(copy.ptr<float>(), {1, 1, map.rows, map.cols}, regions.quads,
                         regions.scores, {source.width, source.height});
    return regions;
}

TEST(DbclsPostprocess, GivesTheExpandedAndLengthenedRectangleOfABlob) {
    // The contour runs through the outer pixel centres: 50 x 10 on the map, 100 x 20 in the
    // image at scale 2, pushed out to 120 x 40 and lengthened to 132 x 40 around (100, 50).
    const cv::Mat map = probability_map(100, 200, {cv::Rect(25, 20, 51, 11)});
    const Regions regions = regions_of(map, {400, 200});
    ASSERT_EQ(regions.quads.size(), 1u);
    EXPECT_EQ(regions.scores, std::vector<float>{1.0f});
    const Quad expected = {{34, 30}, {166, 30}, {166, 70}, {34, 70}};
    const Quad& quad = regions.quads[0];
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(::testing::Message() << "corner " << k << " " << quad[k]);
        // Corners are whole pixels, so a difference of one from rounding is allowed.
        EXPECT_NEAR(quad[k].x, expected[k].x, 1);
        EXPECT_NEAR(quad[k].y, expected[k].y, 1);
    }
}

TEST(DbclsPostprocess, KeepsCornersBeyondTheImageEdge) {
    // The contour is 99 x 19 at scale 1, so the edges move out by 1881 * 1.2 / 236, about 9.6
    // pixels. The blob starts at (0, 0), and the corners therefore land at negative coordinates
    // that must not be clipped to the image.
    const cv::Mat map = probability_map(100, 200, {cv::Rect(0, 0, 100, 20)});
    const Regions regions = regions_of(map, {200, 100});
    ASSERT_EQ(regions.quads.size(), 1u);
    const cv::Rect bounds = cv::boundingRect(regions.quads[0]);
    EXPECT_LT(bounds.x, -5);
    EXPECT_LT(bounds.y, -5);
}

TEST(DbclsPostprocess, TreatsExactly015AsBackgroundAndAcceptsScoresFrom015) {
    EXPECT_TRUE(regions_of(cv::Mat(64, 64, CV_32F, cv::Scalar(0.15f)), {64, 64}).quads.empty());
    // This is the smallest float above 0.15f. The whole map then counts as foreground, and its
    // mean is the same value, so the one region passes both the pixel limit and the score limit by
    // the least possible margin.
    const float just_above = std::nextafter(0.15f, 1.0f);
    const Regions regions = regions_of(cv::Mat(64, 64, CV_32F, cv::Scalar(just_above)), {64, 64});
    ASSERT_EQ(regions.quads.size(), 1u);
    EXPECT_FLOAT_EQ(regions.scores[0], just_above);
}

TEST(DbclsPostprocess, AppendsAfterEntriesAlreadyThere) {
    Regions before;
    before.quads = {{{1, 1}, {2, 1}, {2, 2}, {1, 2}}};
    before.scores = {0.5f};
    // A map without regions must leave the earlier entries as they were, not clear them.
    const Regions none = regions_of(cv::Mat(64, 64, CV_32F, cv::Scalar(0.0f)), {64, 64}, before);
    EXPECT_EQ(none.quads, before.quads);
    EXPECT_EQ(none.scores, before.scores);
    const cv::Mat map = probability_map(64, 64, {cv::Rect(10, 10, 40, 20)});
    const Regions more = regions_of(map, {64, 64}, before);
    ASSERT_EQ(more.quads.size(), 2u);
    EXPECT_EQ(more.quads[0], before.quads[0]);
}

// 35 x 35 separate 3 x 3 blobs; at scale 10 each becomes a 20 x 20 rectangle.
cv::Mat many_blobs_map() {
    std::vector<cv::Rect> blobs;
    for (int y = 0; y < 35; ++y) {
        // The step of 5 leaves two empty pixels between neighbours, so no two blobs merge into one
        // contour. The last blob starts at 1 + 5 * 34 = 171 and ends at 173, inside the 176 pixels
        // of the map.
        for (int x = 0; x < 35; ++x) blobs.emplace_back(1 + 5 * x, 1 + 5 * y, 3, 3);
    }
    return probability_map(176, 176, blobs);
}

TEST(DbclsPostprocess, ExaminesOnlyTheFirst1000Contours) {
    // There are 35 * 35 = 1225 blobs, and at 20 x 20 = 400 each is above the smallest accepted
    // area. Only the contour limit can bring the count down to 1000.
    const Regions regions = regions_of(many_blobs_map(), {1760, 1760});
    EXPECT_EQ(regions.quads.size(), 1000u);
    EXPECT_EQ(regions.scores.size(), 1000u);
}

TEST(DbclsPostprocess, NeverAcceptsNotANumberAndSurvivesInfinities) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Comparisons with NaN are false, so no pixel rises above the threshold and there is no
    // contour to score.
    EXPECT_TRUE(regions_of(cv::Mat(64, 64, CV_32F, cv::Scalar(nan)), {64, 64}).quads.empty());

    // A blob with one NaN pixel scores NaN and is dropped; a blob of infinities is a region.
    cv::Mat map = probability_map(64, 128, {cv::Rect(4, 4, 40, 20), cv::Rect(60, 30, 40, 20)});
    map.at<float>(10, 10) = nan;
    map(cv::Rect(60, 30, 40, 20)).setTo(inf);
    // This pixel lies outside both blobs and must simply count as background.
    map.at<float>(60, 5) = -inf;
    const Regions regions = regions_of(map, {128, 64});
    ASSERT_EQ(regions.quads.size(), 1u);
    EXPECT_EQ(regions.scores[0], inf);
    // The blob of infinities starts at x 60 and grows to about x 50, while the blob with the NaN
    // starts at x 4, so the left edge tells which of the two survived.
    EXPECT_GT(cv::boundingRect(regions.quads[0]).x, 45);
}

TEST(DbclsPostprocess, ReadsNothingFromAShapeWithoutFourEntries) {
    DBCLS dbcls(nullptr, nullptr);
    // The pointer leads to a single float, so the function has to return on the shape alone,
    // before it walks over any map pixels. The first shape has three entries; the second has four
    // but no rows.
    const float one = 1.0f;
    std::vector<Quad> quads;
    std::vector<float> scores;
    dbcls.postprocess_db(&one, {1, 64, 64}, quads, scores, {64, 64});
    dbcls.postprocess_db(&one, {1, 1, 0, 64}, quads, scores, {64, 64});
    EXPECT_TRUE(quads.empty());
}

TEST(GridSample, InterpolatesWithAlignedCornersAndZerosOutside) {
    // Two channels of 3 rows x 4 columns: value = 100 c + 4 y + x.
    const int channels = 2, rows = 3, cols = 4;
    std::vector<float> input(channels * rows * cols);
    for (int c = 0; c < channels; ++c) {
        // The channels lie one after another and the elements of a channel row by row, so i equals
        // 4 y + x.
        for (int i = 0; i < rows * cols; ++i) input[c * rows * cols + i] = float(100 * c + i);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float gx, gy;
        float value;  // channel 0; channel 1 adds 100 where the weights sum to 1
        float weight;
    };
    // With aligned corners, x = (gx + 1) / 2 * 3 and y = (gy + 1) / 2 * 2. The point (0, 0) falls
    // on x 1.5, y 1, halfway between 5 and 6. NaN and huge coordinates must give 0 without being
    // turned into an index.
    const Case cases[] = {
        {-1, -1, 0, 1},                 // first element
        {1, 1, 11, 1},                  // last element: the outer corners carry weight 0
        {1, -1, 3, 1},                  // top right
        {0, 0, 5.5f, 1},                // between (1, 1) and (2, 1)
        {4.0f / 3.0f, -1, 1.5f, 0.5f},  // x 3.5: half of column 3, the rest outside
        {-3, 0, 0, 0},
        {0, 5, 0, 0},
        {nan, 0, 0, 0},
        {1e30f, 0, 0, 0},
    };
    std::vector<float> grid;
    for (const Case& c : cases) grid.insert(grid.end(), {c.gx, c.gy});
    const int points = int(std::size(cases));
    // The output starts at -1, so a point outside the input that is skipped and not written as 0
    // would be noticed.
    std::vector<float> output(channels * points, -1.0f);
    grid_sample(input.data(), grid.data(), output.data(), 1, channels, rows, cols, 1, points);
    for (int k = 0; k < points; ++k) {
        SCOPED_TRACE(::testing::Message() << "grid point " << k);
        EXPECT_NEAR(output[k], cases[k].value, 1e-4);
        // At x 3.5 only half the weight is inside, so channel 1 gives 103 / 2 = 51.5, which is 1.5
        // + 100 * 0.5.
        EXPECT_NEAR(output[points + k], cases[k].value + 100 * cases[k].weight, 1e-4);
    }
}

TEST(DbclsQuadSampleGrid, MapsTheSquareOntoAnAxisAlignedQuad) {
    DBCLS dbcls(nullptr, nullptr);
    const int x0 = 40, y0 = 30, x1 = 190, y1 = 80, cols = 400, rows = 200;
    // 15 x 15 points with an x and a y each make 450 values. The start value of 9 is outside the
    // normalised range, so an unwritten entry would fail the comparison.
    std::vector<float> grid(450, 9.0f);
    dbcls.quad_sample_grid({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, rows, cols, grid.data());
    for (int i = 0; i < 15; ++i) {
        for (int j = 0; j < 15; ++j) {
            SCOPED_TRACE(::testing::Message() << "row " << i << " column " << j);
            // The step is a fifteenth of the side, not a fourteenth, so the last column stops
            // short of the right edge: 40 + 150 * 14 / 15 = 180, which becomes 2 * 180 / 400 - 1 =
            // -0.1.
            const double x = 2.0 * (x0 + (x1 - x0) * j / 15.0) / cols - 1;
            const double y = 2.0 * (y0 + (y1 - y0) * i / 15.0) / rows - 1;
            EXPECT_NEAR(grid[2 * (i * 15 + j)], x, 1e-5);
            EXPECT_NEAR(grid[2 * (i * 15 + j) + 1], y, 1e-5);
        }
    }
}

TEST(DbclsQuadSampleGrid, ClampsPointsOutsideTheCropToItsBorder) {
    DBCLS dbcls(nullptr, nullptr);
    std::vector<float> grid(450);
    // The first point would be -1.25 in x and -1.2 in y, and the last one, at (416.7, 204), about
    // 1.08 and 1.04. All four are brought back to the border.
    dbcls.quad_sample_grid({{-50, -20}, {450, -20}, {450, 220}, {-50, 220}}, 200, 400, grid.data());
    EXPECT_EQ(grid[0], -1.0f);
    EXPECT_EQ(grid[1], -1.0f);
    EXPECT_EQ(grid[448], 1.0f);
    EXPECT_EQ(grid[449], 1.0f);
    for (float v : grid) EXPECT_TRUE(v >= -1.0f && v <= 1.0f);

    // A quad collapsed onto a line gives no transform, yet finite grid values.
    dbcls.quad_sample_grid({{0, 0}, {10, 0}, {20, 0}, {30, 0}}, 200, 400, grid.data());
    // NaN fails both comparisons, so this range check also shows that the degenerate quad gave no
    // NaN.
    for (float v : grid) EXPECT_TRUE(v >= -1.0f && v <= 1.0f);
    EXPECT_THROW(dbcls.quad_sample_grid({{0, 0}, {10, 0}, {10, 10}}, 200, 400, grid.data()),
                 std::invalid_argument);
}

TEST(DbclsMakeClsInputs, SamplesTheFirst32ChannelsIntoOnePatchPerQuad) {
    DBCLS dbcls(nullptr, nullptr);
    // 40 channels of 8 x 16, channel c holding c everywhere.
    const std::vector<int> shape = {1, 40, 8, 16};
    std::vector<float> neck(40 * 8 * 16);
    // The integer division by the 128 elements of a channel gives the channel number. With a
    // constant channel, interpolation inside the map cannot change the value, so the patches show
    // only whether the channels were picked and laid out correctly.
    for (size_t i = 0; i < neck.size(); ++i) neck[i] = float(i / (8 * 16));
    const std::vector<Quad> quads = {{{0, 0}, {60, 0}, {60, 30}, {0, 30}},
                                     {{10, 10}, {50, 12}, {48, 28}, {8, 26}}};
    std::vector<DBCLS::InputMap> inputs;
    dbcls.make_cls_inputs(neck.data(), shape, quads, 64, 32, inputs);
    ASSERT_EQ(inputs.size(), 2u);
    for (const DBCLS::InputMap& input : inputs) {
        const auto& tensor = input.at("input");
        ASSERT_EQ(tensor->GetShape(), (std::vector<int>{1, 32, 15, 15}));
        const float* patch = static_cast<const float*>(tensor->GetData());
        for (int c = 0; c < 32; ++c) {
            // A patch channel has 15 * 15 = 225 values; its first and last are checked. Channels
            // 32 to 39 of the input do not appear in the patch.
            EXPECT_NEAR(patch[c * 225], float(c), 1e-4);
            EXPECT_NEAR(patch[c * 225 + 224], float(c), 1e-4);
        }
    }
    inputs.clear();
    dbcls.make_cls_inputs(neck.data(), shape, {}, 64, 32, inputs);
    EXPECT_TRUE(inputs.empty());
    // With fewer than 32 channels a patch cannot be filled, and the call throws before reading
    // past the 16 that the shape promises.
    EXPECT_THROW(dbcls.make_cls_inputs(neck.data(), {1, 16, 8, 16}, quads, 64, 32, inputs),
                 std::invalid_argument);
}

TEST(SoftmaxPair, TurnsTwoLogitsIntoProbabilities) {
    struct Case {
        float l0, l1, p0, p1;
    };
    const float e = std::exp(1.0f);
    const Case cases[] = {
        {0, 0, 0.5f, 0.5f},
        {1, 0, e / (1 + e), 1 / (1 + e)},
        // Beyond float's range exp overflows (or vanishes); the pair still comes out.
        {100, 0, 1, 0},
        {0, 1000, 0, 1},
        {-200, -200, 0.5f, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.l0 << ", " << c.l1);
        const std::vector<float> p = softmax_pair(c.l0, c.l1);
        ASSERT_EQ(p.size(), 2u);
        EXPECT_NEAR(p[0], c.p0, 1e-6);
        EXPECT_NEAR(p[1], c.p1, 1e-6);
    }
    // Equal logits must give exactly 0.5 each, as a region is selected only above 0.5 and a tie
    // has to stay unselected.
    EXPECT_EQ(softmax_pair(0, 0), (std::vector<float>{0.5f, 0.5f}));
    // Not a number is never above the 0.5 that selects a region.
    const std::vector<float> p = softmax_pair(std::numeric_limits<float>::quiet_NaN(), 0);
    EXPECT_FALSE(p[0] > 0.5f);
}

}  // namespace
