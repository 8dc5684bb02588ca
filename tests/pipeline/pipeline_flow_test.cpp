// The pipeline's stages, writes and failure codes, with scripted models and decoders.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "code.h"
#include "fake_decoders.h"
#include "lorvane_barcode_recognition.h"
#include "model_doubles.h"

namespace {

// Drives run_pipeline with scripted models and decoders and checks the return value, the recorded
// status and what reaches ret. A test scripts the label box, the regions and the decoder answers,
// calls run(), then reads the JSON roots and the recorded decoder calls. The fakes and the run
// status outlive a single test, so SetUp must clear both before anything is scripted. Tests that
// loop call SetUp again, but it leaves regions, ret and the call counters alone, so those have to
// be reset by hand where a round depends on them.
class PipelineFlow : public testing::Test {
public:
    void SetUp() override {
        fake_decoders().clear();
        get_run_status()->reset();
        // A label box that covers the whole photo, so crops are cut from a known area.
        detector->boxes = {{0, 0, 400, 200}};
        detector->scores = {0.9f};
    }

    // The order of the models matters: the detector comes first and the region model second. The
    // photo and ret go in by address, so a test may replace either one before calling this.
    int run() { return run_pipeline(2, {detector, regions}, &image, &ret); }

    // With JsonCpp, reading a missing key through [] on this reference inserts a null member.
    // Absence is therefore checked with isMember, which adds nothing.
    Json::Value& info() { return get_run_status()->info.root; }
    Json::Value& result() { return get_run_status()->result.root; }
    run_status& status() { return *get_run_status(); }

    // Adds a selected region of w x h pixels and returns its crop size.
    int add_region(int w, int h, float prob = 0.9f) {
        // The upright quadrilateral is expected to warp to exactly w x h pixels, so the product
        // returned below is also the key for scripting the fakes. For 100 x 30 the corners run
        // from (5, 5) to (105, 35) and the key is 3000. Regions of equal area would share one
        // answer, so tests with several regions use different areas.
        regions->quads.push_back(rect_quad(5, 5, w, h));
        regions->probs.push_back({prob, 1.f - prob});
        return w * h;
    }

    std::shared_ptr<ScriptedDetector> detector = std::make_shared<ScriptedDetector>();
    std::shared_ptr<ScriptedRegions> regions = std::make_shared<ScriptedRegions>();
    // The 200 rows and 400 columns match the {0, 0, 400, 200} box set in SetUp. Widening that box
    // is clamped back to the photo, so the label crop has the photo's size.
    cv::Mat image = cv::Mat(200, 400, CV_8UC3, cv::Scalar::all(255));
    barcode_ret ret;
};

TEST_F(PipelineFlow, AcceptedZxingTextEndsTheRun) {
    const int size = add_region(100, 30);
    // The fake hands over both texts from one call, and the first one passes the check, so the
    // second must not reach ret.
    fake_decoders().zxing[size].texts = {"1Z999AA10123456784", "IGNORED-TEXT"};
    // Set beforehand to show that a successful run leaves an earlier flag as it was.
    ret.unreadable = true;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(ret.text, "1Z999AA10123456784");
    EXPECT_TRUE(ret.unreadable);  // never reset
    EXPECT_EQ(status().code, 0);
    EXPECT_EQ(info()["zxing"].size(), 1u);
    EXPECT_FALSE(info().isMember("zbar"));
    // The waybill entry belongs to runs that end without an accepted text, so it must be missing
    // here.
    EXPECT_FALSE(info().isMember("waybill"));
    EXPECT_TRUE(info().isMember("ssd"));
    EXPECT_TRUE(info().isMember("db"));
    // Both fakes push one type list per call, so a single list also proves that zbar was not
    // tried.
    ASSERT_EQ(fake_decoders().types.size(), 1u);
    EXPECT_EQ(fake_decoders().types[0], std::vector<int>{128});
}

TEST_F(PipelineFlow, RejectedOrEmptyZxingTextFallsThroughToZbarOnTheSameCrop) {
    const int size = add_region(100, 30);
    // The three rejected answers are an empty text, one below the six-character minimum and one
    // containing spaces.
    for (const char* first : {"", "AB", "has space 123"}) {
        // Clears the recorded calls and the status, so the counts below refer to this round alone.
        // The regions are not covered by SetUp and are rebuilt next; otherwise the second round
        // would have two crops.
        SetUp();
        regions->quads.clear();
        regions->probs.clear();
        add_region(100, 30);
        fake_decoders().zxing[size].texts = {first};
        fake_decoders().zbar[size].texts = {"WAYBILL-42"};
        EXPECT_EQ(run(), 0) << first;
        EXPECT_EQ(ret.text, "WAYBILL-42") << first;
        ASSERT_EQ(fake_decoders().calls.size(), 2u);
        EXPECT_EQ(fake_decoders().calls[0].decoder, "zxing");
        EXPECT_EQ(fake_decoders().calls[1].decoder, "zbar");
        EXPECT_EQ(fake_decoders().calls[1].crop_size, size);
        EXPECT_EQ(info()["zxing"].size(), 1u);
        EXPECT_EQ(info()["zbar"].size(), 1u);
    }
}

TEST_F(PipelineFlow, OnlyTheFirstTextOfADecoderCallCounts) {
    const int size = add_region(100, 30);
    // No answer is scripted for zxing, so its fake gives one empty text and the crop moves on to
    // zbar. There "short" has five characters and fails the check, and the valid second text must
    // not rescue the call.
    fake_decoders().zbar[size].texts = {"short", "GOOD-TEXT-1"};
    ret.text = "EARLIER";
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(ret.text, "EARLIER");
    EXPECT_TRUE(ret.unreadable);
    EXPECT_TRUE(info().isMember("waybill"));
}

TEST_F(PipelineFlow, LargestSelectedCropIsTriedFirst) {
    // The areas are 1200, 10000 and 3000, added out of order so that insertion order cannot
    // produce the expected result by chance.
    const int small = add_region(60, 20);
    const int large = add_region(200, 50);
    const int middle = add_region(100, 30, 0.2f);  // not selected: never decoded
    fake_decoders().zxing[small].texts = {"SMALL-CROP"};
    fake_decoders().zxing[large].texts = {"LARGE-CROP"};
    fake_decoders().zxing[middle].texts = {"MIDDLE-CROP"};
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(ret.text, "LARGE-CROP");
    // The first accepted text ends the loop, so the small crop is never decoded although its
    // answer would also pass.
    ASSERT_EQ(fake_decoders().calls.size(), 1u);
    EXPECT_EQ(fake_decoders().calls[0].crop_size, large);
}

TEST_F(PipelineFlow, DegenerateRegionIsOrderedByTheSizeTheWarpGivesIt) {
    // A quadrilateral of width 0 warps to an image of the label's size, so it is the largest.
    const int small = add_region(100, 30);
    // Both horizontal edges have length 0 and the vertical ones 35. Sorting by the quadrilateral's
    // own area of 0 would put it last, while sorting by the warped size of 200 x 400 = 80000 puts
    // it ahead of the 3000-pixel region.
    regions->quads.push_back({{5, 5}, {5, 5}, {5, 40}, {5, 40}});
    regions->probs.push_back({0.9f, 0.1f});
    EXPECT_EQ(run(), 0);
    // Nothing is scripted, so each crop goes through zxing and then zbar. Calls 0 and 1 belong to
    // the first crop and calls 2 and 3 to the second.
    ASSERT_EQ(fake_decoders().calls.size(), 4u);
    EXPECT_EQ(fake_decoders().calls[0].crop_size, image.rows * image.cols);
    EXPECT_EQ(fake_decoders().calls[2].crop_size, small);
}

TEST_F(PipelineFlow, UnreadableSelectedRegionsSetTheFlagAndKeepTheText) {
    const int a = add_region(100, 30);
    const int b = add_region(80, 30);
    ret.text = "EARLIER";
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(ret.text, "EARLIER");
    EXPECT_TRUE(ret.unreadable);
    ASSERT_EQ(fake_decoders().calls.size(), 4u);
    // Crop a has 3000 pixels and b has 2400. Index 2 is the first call for b, because zbar
    // finishes with a crop before the next one starts.
    EXPECT_EQ(fake_decoders().calls[0].crop_size, a);
    EXPECT_EQ(fake_decoders().calls[2].crop_size, b);
    EXPECT_EQ(info()["zxing"].size(), 2u);
    EXPECT_EQ(info()["zbar"].size(), 2u);
    EXPECT_TRUE(info()["waybill"].isString());
}

TEST_F(PipelineFlow, SelectionNeedsAFirstProbabilityAboveOneHalf) {
    struct Case {
        float prob;
        bool selected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // nextafter gives the smallest float above 0.5, which pins the comparison as strictly greater.
    // NaN compares false with everything and so must count as not selected.
    for (const Case c : {Case{0.5f, false}, Case{std::nextafter(0.5f, 1.f), true}, Case{nan, false},
                         Case{0.f, false}, Case{1.f, true}}) {
        SetUp();
        regions->quads.clear();
        regions->probs.clear();
        // The unreadable flag is never reset by the pipeline, so without a fresh ret the flag from
        // a selected case would leak into the NaN case that follows it.
        ret = barcode_ret();
        add_region(100, 30, c.prob);
        EXPECT_EQ(run(), 0);
        // A selected region costs two calls, zxing and zbar, since neither has a scripted answer.
        // An unselected one costs none.
        EXPECT_EQ(fake_decoders().calls.size(), c.selected ? 2u : 0u) << c.prob;
        EXPECT_EQ(ret.unreadable, c.selected) << c.prob;
        EXPECT_TRUE(info().isMember("waybill")) << c.prob;
    }
}

// A run without a usable label is a success with nothing recorded, not even the detector's entry.
// The second set has a box of zero width and one of zero height. The third has width -5 and height
// 40, so its area is negative.
TEST_F(PipelineFlow, NoBoxEndsQuietly) {
    for (auto boxes : {std::vector<std::vector<int>>{},
                       std::vector<std::vector<int>>{{10, 10, 10, 50}, {10, 10, 50, 10}},
                       std::vector<std::vector<int>>{{10, 10, 5, 50}}}) {
        SetUp();
        detector->boxes = boxes;
        detector->scores.assign(boxes.size(), 0.9f);
        ret = barcode_ret();
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(status().code, 0);
        EXPECT_EQ(status().message, "Success.");
        EXPECT_EQ(info().size(), 0u);
        EXPECT_FALSE(result().isMember("bill_bbox"));
        // The region model must not run when there is no label to crop.
        EXPECT_EQ(regions->calls, 0);
        EXPECT_FALSE(ret.unreadable);
    }
}

// One widening case: the detector's box as left, top, right, bottom, the photo's size, and the
// bill_bbox expected after widening and clamping.
struct BoxCase {
    std::vector<int> box;
    int cols, rows;
    std::vector<int> bbox;
};

TEST_F(PipelineFlow, LabelBoxIsWidenedByFivePercentAndClamped) {
    for (const BoxCase& c : {BoxCase{{10, 20, 110, 70}, 200, 100, {5, 17, 115, 72}},
                             BoxCase{{0, 0, 200, 100}, 200, 100, {0, 0, 200, 100}},
                             BoxCase{{190, 90, 200, 100}, 200, 100, {189, 89, 200, 100}},
                             BoxCase{{-50, -50, 500, 500}, 200, 100, {0, 0, 200, 100}}}) {
        SetUp();
        image = cv::Mat(c.rows, c.cols, CV_8UC3, cv::Scalar::all(255));
        detector->boxes = {c.box};
        EXPECT_EQ(run(), 0);
        const Json::Value& bbox = result()["bill_bbox"];
        // An assertion rather than an expectation, because the loop below indexes four elements.
        ASSERT_EQ(bbox.size(), 4u);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(bbox[i].asInt(), c.bbox[i]) << i;
        // The right and lower edges are exclusive, so the crop is 115 - 5 = 110 columns wide in
        // the first case.
        EXPECT_EQ(regions->seen.cols, c.bbox[2] - c.bbox[0]);
        EXPECT_EQ(regions->seen.rows, c.bbox[3] - c.bbox[1]);
        // The label crop is a view into the photo, not a copy.
        EXPECT_EQ(regions->seen.datastart, image.datastart);
    }
}

TEST_F(PipelineFlow, BestScoringBoxOfPositiveAreaIsChosen) {
    // The box with the top score of 0.99 has zero width and must be passed over. Of the other two,
    // the third wins with 0.8 over 0.3. Its width of 100 gives a margin of 5, hence the left edge
    // 15 and a crop of 125 - 15 = 110 columns.
    detector->boxes = {{0, 0, 10, 10}, {0, 0, 0, 100}, {20, 20, 120, 70}};
    detector->scores = {0.3f, 0.99f, 0.8f};
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(result()["bill_bbox"][0].asInt(), 15);
    EXPECT_EQ(regions->seen.cols, 110);
}

TEST_F(PipelineFlow, VersionOtherThanTwoDoesNothing) {
    ret.text = "KEPT";
    EXPECT_EQ(run_pipeline(1, {detector, regions}, &image, &ret), 0);
    // The null photo and ret show that the version is checked before the models or either pointer
    // is used.
    EXPECT_EQ(run_pipeline(3, {}, nullptr, nullptr), 0);
    EXPECT_EQ(detector->calls, 0);
    EXPECT_EQ(status().code, 0);
    EXPECT_EQ(info().size(), 0u);
    EXPECT_EQ(ret.text, "KEPT");
}

TEST_F(PipelineFlow, ExtraModelsAreIgnoredAndMissingOnesRefused) {
    auto spare = std::make_shared<ScriptedDetector>();
    EXPECT_EQ(run_pipeline(2, {detector, regions, spare, spare}, &image, &ret), 0);
    EXPECT_EQ(detector->calls, 1);
    EXPECT_EQ(spare->calls, 0);

    // No models at all, one model, and a null second model are refused alike.
    for (auto models :
         {std::vector<std::shared_ptr<Model>>{}, std::vector<std::shared_ptr<Model>>{detector},
          std::vector<std::shared_ptr<Model>>{detector, nullptr}}) {
        get_run_status()->reset();
        EXPECT_EQ(run_pipeline(2, models, &image, &ret), 1);
        EXPECT_EQ(status().code, 80);
        // rfind with position 0 can match only at the start, so this is a prefix test. The line
        // number that follows in the message is left unchecked, so code.cpp can be edited without
        // breaking the test.
        EXPECT_EQ(status().message.rfind("[code.cpp:", 0), 0u) << status().message;
        EXPECT_NE(status().message.find("]:Models are not loaded."), std::string::npos);
    }
}

// What each failure records and what it leaves behind.
struct FailureCase {
    // Also becomes the test's name suffix, so it must be unique and contain only letters, digits
    // and underscores.
    const char* name;
    // Changes the fixture after SetUp and before the run.
    std::function<void(PipelineFlow&)> arrange;
    int code;
    const char* text;
    // Keys expected in the info root, in alphabetical order, since the comparison is exact and
    // JsonCpp returns member names sorted.
    std::vector<const char*> info_keys;
    // Whether bill_bbox has already been written when the run fails.
    bool bbox;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase. Without it, failures would print the struct as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class PipelineFailure : public PipelineFlow, public testing::WithParamInterface<FailureCase> {};

TEST_P(PipelineFailure, RecordsItsCodeAndKeepsEarlierWrites) {
    const FailureCase& c = GetParam();
    c.arrange(*this);
    // Together with the check at the end, this proves that a failed run does not touch the text.
    ret.text = "EARLIER";
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(status().code, c.code);
    const std::string tail = std::string(" pipeline_v2]:") + c.text;
    EXPECT_EQ(status().message.rfind("[code.cpp:", 0), 0u) << status().message;
    EXPECT_EQ(status().message.substr(status().message.size() - tail.size()), tail)
        << status().message;
    std::vector<std::string> keys;
    // getMemberNames needs an object or null value, so the guard leaves the list empty when no
    // entry has turned the root into an object.
    if (info().isObject()) keys = info().getMemberNames();
    EXPECT_EQ(keys, std::vector<std::string>(c.info_keys.begin(), c.info_keys.end()));
    EXPECT_EQ(result().isMember("bill_bbox"), c.bbox);
    EXPECT_EQ(ret.text, "EARLIER");
    EXPECT_FALSE(ret.unreadable);
}

// The cases follow the order of the stages, so the expected info keys grow as the failure comes
// later. For the two models, a throw and a returned -1 have separate codes: 20 and 21 for the
// detector, 40 and 41 for the regions.
INSTANTIATE_TEST_SUITE_P(
    Codes, PipelineFailure,
    testing::Values(FailureCase{"empty_image",
                                [](PipelineFlow& t) { t.image = cv::Mat(); },
                                10,
                                "Image is empty.",
                                {},
                                false},
                    FailureCase{"detector_throws",
                                [](PipelineFlow& t) { t.detector->throws = true; },
                                20,
                                "SSD is error.",
                                {},
                                false},
                    FailureCase{"negative_box",
                                [](PipelineFlow& t) {
                                    // Width and height are both -50, so their product is a
                                    // positive 2500 and the box passes the area test that filters
                                    // out boxes with one negative side. The failure comes later,
                                    // after bill_bbox is written but before the ssd entry.
                                    t.detector->boxes = {{100, 100, 50, 50}};
                                },
                                20,
                                "SSD is error.",
                                {},
                                true},
                    FailureCase{"box_without_four_values",
                                [](PipelineFlow& t) {
                                    // Refused before bill_bbox is written, unlike the negative box
                                    // above.
                                    t.detector->boxes = {{1, 2, 3}};
                                },
                                20,
                                "SSD is error.",
                                {},
                                false},
                    FailureCase{"detector_engine_failure",
                                [](PipelineFlow& t) { t.detector->result = -1; },
                                21,
                                "SSD is NULL.",
                                {},
                                false},
                    FailureCase{"regions_throw",
                                [](PipelineFlow& t) { t.regions->throws = true; },
                                40,
                                "DB is error.",
                                {"ssd"},
                                true},
                    FailureCase{"short_quadrilateral",
                                [](PipelineFlow& t) {
                                    // The probability selects this region, so the three-point
                                    // shape is the sole reason for the failure. The db entry is
                                    // absent because the stage did not finish.
                                    t.regions->quads = {{{0, 0}, {5, 0}, {5, 5}}};
                                    t.regions->probs = {{0.9f, 0.1f}};
                                },
                                40,
                                "DB is error.",
                                {"ssd"},
                                true},
                    // Every quadrilateral is checked, not only those that will be warped.
                    FailureCase{"short_unselected_quadrilateral",
                                [](PipelineFlow& t) {
                                    // A valid, selected region goes first, to show that the bad
                                    // one after it still fails the whole stage before any
                                    // decoding.
                                    t.add_region(100, 30);
                                    t.regions->quads.push_back({{0, 0}, {5, 0}, {5, 5}});
                                    t.regions->probs.push_back({0.1f, 0.9f});
                                },
                                40,
                                "DB is error.",
                                {"ssd"},
                                true},
                    // 50000 x 50000 pixels: refused before anything is allocated.
                    FailureCase{"oversized_unselected_region",
                                [](PipelineFlow& t) {
                                    t.add_region(100, 30);
                                    // The area is 2,500,000,000, which is more than a 32-bit int
                                    // can hold.
                                    t.regions->quads.push_back(rect_quad(0, 0, 50000, 50000));
                                    t.regions->probs.push_back({0.1f, 0.9f});
                                },
                                40,
                                "DB is error.",
                                {"ssd"},
                                true},
                    FailureCase{
                        "probabilities_missing",
                        [](PipelineFlow& t) { t.regions->quads = {rect_quad(0, 0, 10, 10)}; },
                        40,
                        "DB is error.",
                        {"ssd"},
                        true},
                    FailureCase{"regions_engine_failure",
                                [](PipelineFlow& t) { t.regions->result = -1; },
                                41,
                                "DB is NULL.",
                                {"ssd"},
                                true},
                    FailureCase{"zxing_throws",
                                [](PipelineFlow& t) {
                                    // add_region returns the crop's key, so the region and its
                                    // failing answer are scripted in one step. The zxing key is
                                    // not expected, since the call that threw recorded nothing.
                                    fake_decoders().zxing[t.add_region(100, 30)].throws = true;
                                },
                                50,
                                "ZXING is error.",
                                {"db", "ssd"},
                                true},
                    FailureCase{"zbar_throws_on_second_crop",
                                [](PipelineFlow& t) {
                                    // This larger crop, 3000 against 2400 pixels, is tried first
                                    // and read by neither decoder. It leaves the zxing and zbar
                                    // entries that the failure on the second crop must keep.
                                    t.add_region(100, 30);
                                    fake_decoders().zbar[t.add_region(80, 30)].throws = true;
                                },
                                60,
                                "ZBAR is error.",
                                {"db", "ssd", "zbar", "zxing"},
                                true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(PipelineFlow, ZbarFailureOnSecondCropKeepsEarlierAttempts) {
    add_region(100, 30);
    fake_decoders().zbar[add_region(80, 30)].throws = true;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(info()["zxing"].size(), 2u);  // both crops went to zxing-cpp
    EXPECT_EQ(info()["zbar"].size(), 1u);   // the failing call left no time
    // The waybill entry is written when the loop ends normally, not when a decoder throws.
    EXPECT_FALSE(info().isMember("waybill"));
}

TEST_F(PipelineFlow, TooSmallLabelLeavesNoRegions) {
    // A result of 1 with no regions is not an error: the stage is recorded and the run ends with
    // nothing to decode. With no region selected, the unreadable flag must stay false.
    regions->result = 1;
    ret.unreadable = false;
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(info().isMember("db"));
    EXPECT_TRUE(info().isMember("waybill"));
    EXPECT_TRUE(fake_decoders().calls.empty());
    EXPECT_FALSE(ret.unreadable);
}

}  // namespace
