// `detect` and `detect_regions` end to end: through the engine layer with the generated test
// models, and with scripted instances for what a real network does not easily produce.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "fake_instance.h"
#include "models/dbcls.h"
#include "models/ssd.h"
#include "zint_render.h"

namespace {

using models_test::FakeInstance;
using models_test::floats;
using models_test::make_tensor;
using Quad = std::vector<cv::Point>;
using Boxes = std::vector<std::vector<int>>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Forwards to another instance and counts the runs.
class CountingInstance : public vesk::Instance {
public:
    // Shares ownership of the wrapped instance, so a loaded test model can be used by several
    // wrappers, each with its own count.
    explicit CountingInstance(std::shared_ptr<vesk::Instance> inner) : inner_(std::move(inner)) {}
    orvanta::AiStatus Run(const vesk::DataMap& inputs) override {
        // The count goes up before the call is passed on, so a run that fails is counted too.
        ++runs;
        return inner_->Run(inputs);
    }
    vesk::DataMap& GetOutputs() override { return inner_->GetOutputs(); }
    orvanta::AiStatus Reshape(const vesk::ShapeMap& shapes) override {
        return inner_->Reshape(shapes);
    }
    // Never reset here; a test that needs the runs of a single call takes the difference of two
    // readings.
    int runs = 0;

private:
    std::shared_ptr<vesk::Instance> inner_;
};

// The three generated test models, loaded once for the whole program.
struct TestModels {
    std::shared_ptr<vesk::Instance> detector, segmentation, classifier;
    std::string error;

    // The static local is built on the first call and returned by each later one, so the models
    // load once however many tests ask. A failed load is not tried again, and its error text stays
    // available.
    static const TestModels& get() {
        static const TestModels models;
        return models;
    }

private:
    // Each model is loaded only when the one before it succeeded. After a failure the later
    // pointers stay null and error still describes the load that failed.
    TestModels() {
        detector = models_test::load_test_model(kLorvaneModelPairs[0], &error);
        if (detector) segmentation = models_test::load_test_model(kLorvaneModelPairs[1], &error);
        if (segmentation) classifier = models_test::load_test_model(kLorvaneModelPairs[2], &error);
    }
};

// Declares models in the scope of the caller and ends the test when one is absent. ASSERT_TRUE
// returns from the function it stands in, so the macro belongs directly in a test body, before
// anything that uses models.
#define REQUIRE_TEST_MODELS()                                              \
    const TestModels& models = TestModels::get();                          \
    ASSERT_TRUE(models.detector&& models.segmentation&& models.classifier) \
        << "the generated test models do not load: " << models.error

// A white label crop with a horizontal Code 128 symbol in its middle.
cv::Mat label_crop(int cols = 1000, int rows = 600) {
    cv::Mat crop(rows, cols, CV_8UC3, cv::Scalar(255, 255, 255));
    lorvane_test::RenderOptions options;
    options.module_px = 2;
    options.bar_height_px = 80;
    const cv::Mat symbol = lorvane_test::render_code128("1Z999AA10123456784", options);
    // Integer division centres the symbol to within a pixel. The symbol must fit in the crop,
    // because a rectangle that leaves the image makes OpenCV throw. With the default size the
    // centre is (500, 300), a point that the detect_regions test relies on.
    const cv::Rect at((cols - symbol.cols) / 2, (rows - symbol.rows) / 2, symbol.cols, symbol.rows);
    // crop(at) is a view on the crop, so the copy lands in the crop's own pixels.
    symbol.copyTo(crop(at));
    return crop;
}

TEST(SsdDetect, FindsTheLabelThroughTheEngineAndAppends) {
    REQUIRE_TEST_MODELS();
    SSD ssd(models.detector);
    cv::Mat photo(480, 640, CV_8UC3, cv::Scalar(140, 150, 160));
    // One entry is in the lists beforehand, so the test can tell appending from overwriting.
    Boxes boxes = {{1, 2, 3, 4}};
    std::vector<float> scores = {0.5f};
    ASSERT_EQ(ssd.detect(photo, boxes, scores), 0);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0], (std::vector<int>{1, 2, 3, 4}));
    // Boxes are in pixels of the photo, not of the model input, and here the box covers the whole
    // 640 x 480 picture.
    EXPECT_EQ(boxes[1], (std::vector<int>{0, 0, 640, 480}));
    EXPECT_GT(scores[1], 0.99f);

    // Nothing found: 1 with empty lists, 0 when the lists held boxes already.
    cv::Mat dark(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    Boxes none;
    std::vector<float> no_scores;
    EXPECT_EQ(ssd.detect(dark, none, no_scores), 1);
    EXPECT_TRUE(none.empty() && no_scores.empty());
    // The return value depends on whether the list holds boxes after the call, not on whether this
    // call found one. A caller that reuses its lists cannot read 0 as a new find.
    EXPECT_EQ(ssd.detect(dark, boxes, scores), 0);
    EXPECT_EQ(boxes.size(), 2u);
}

TEST(SsdDetect, HandlesTinyAndHugeImagesAndRefusesOthersWithAnException) {
    REQUIRE_TEST_MODELS();
    SSD ssd(models.detector);
    // The sizes cover a single pixel, a photo far larger than the others and one with an extreme
    // side ratio. In each the box must be scaled back to exactly the full image.
    for (cv::Size size : {cv::Size(1, 1), cv::Size(7000, 5000), cv::Size(4000, 3)}) {
        SCOPED_TRACE(::testing::Message() << size);
        cv::Mat image(size, CV_8UC3, cv::Scalar(128, 128, 128));
        Boxes boxes;
        std::vector<float> scores;
        ASSERT_EQ(ssd.detect(image, boxes, scores), 0);
        EXPECT_EQ(boxes[0], (std::vector<int>{0, 0, size.width, size.height}));
    }
    Boxes boxes;
    std::vector<float> scores;
    cv::Mat empty;
    EXPECT_THROW(ssd.detect(empty, boxes, scores), cv::Exception);
    cv::Mat two_channels(100, 100, CV_8UC2, cv::Scalar(128, 128));
    EXPECT_THROW(ssd.detect(two_channels, boxes, scores), cv::Exception);
    // Both refused images were given the same lists, so an exception must not leave entries
    // behind. The grey image below uses these lists as well and expects its box at index 0.
    EXPECT_TRUE(boxes.empty());
    // One channel is taken as grey.
    cv::Mat grey(100, 120, CV_8UC1, cv::Scalar(128));
    ASSERT_EQ(ssd.detect(grey, boxes, scores), 0);
    EXPECT_EQ(boxes[0], (std::vector<int>{0, 0, 120, 100}));
}

// A detector whose outputs are built by `fill` from tensors of the given shapes.
std::shared_ptr<FakeInstance> scripted_detector(
    std::vector<int> score_shape, std::vector<int> box_shape,
    std::function<void(float* scores, float* boxes)> fill = nullptr) {
    // The lambda captures by copy, because it runs long after the arguments of this function are
    // gone.
    return std::make_shared<FakeInstance>([=](const vesk::DataMap&, vesk::DataMap& outputs) {
        std::shared_ptr<vesk::Data> scores, boxes;
        // An empty shape leaves the output out of the map altogether, which differs from an entry
        // holding a null tensor. The local pointer shares the tensor in the map, so what fill
        // writes is what the detector code reads.
        if (!score_shape.empty()) scores = outputs["scores"] = make_tensor(score_shape);
        if (!box_shape.empty()) boxes = outputs["boxes"] = make_tensor(box_shape);
        // fill gets null for an output that was left out, so it may write only to the outputs
        // whose shapes were given.
        if (fill) fill(scores ? floats(scores) : nullptr, boxes ? floats(boxes) : nullptr);
    });
}

TEST(SsdDetect, AnswersMinusOneForMissingOrShortOutputsLeavingTheListsAlone) {
    struct Case {
        const char* name;
        std::shared_ptr<vesk::Instance> instance;
    };
    auto failing = scripted_detector({1, 3000, 2}, {1, 3000, 4});
    // The first run reports a failure although both tensors have the right shapes, so the -1 can
    // come only from the status.
    failing->fail_on_run = 1;
    auto null_tensor =
        std::make_shared<FakeInstance>([](const vesk::DataMap&, vesk::DataMap& outputs) {
            // The name is present but its tensor is null, so finding the key is not enough for the
            // caller.
            outputs["scores"] = nullptr;
            outputs["boxes"] = make_tensor({1, 3000, 4});
        });
    auto no_buffer =
        std::make_shared<FakeInstance>([](const vesk::DataMap&, vesk::DataMap& outputs) {
            outputs["scores"] = make_tensor({1, 3000, 2});
            // The negative entry in the shape leaves this tensor without a buffer, so a caller
            // that trusts the presence of the tensor would read from nowhere.
            outputs["boxes"] = make_tensor({1, -1, 4});
        });
    // A usable answer has 3000 rows of 2 scores and 3000 rows of 4 coordinates. The short rows go
    // down to a single missing score row, 2999, since the sizes must be checked before any value
    // is read.
    const Case cases[] = {
        {"no instance", nullptr},
        {"no scores", scripted_detector({}, {1, 3000, 4})},
        {"no boxes", scripted_detector({1, 3000, 2}, {})},
        {"null scores tensor", null_tensor},
        {"boxes without buffer", no_buffer},
        {"failed run", failing},
        {"too few scores", scripted_detector({1, 2999, 2}, {1, 3000, 4})},
        {"one class only", scripted_detector({1, 3000, 1}, {1, 3000, 4})},
        {"too few boxes", scripted_detector({1, 3000, 2}, {1, 100, 4})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SSD ssd(c.instance);
        cv::Mat photo(100, 100, CV_8UC3, cv::Scalar(1, 2, 3));
        Boxes boxes = {{1, 2, 3, 4}};
        std::vector<float> scores = {0.5f};
        // Unlike the result 1 for nothing found, -1 means the outputs could not be used. The
        // earlier entries must survive it.
        EXPECT_EQ(ssd.detect(photo, boxes, scores), -1);
        EXPECT_EQ(boxes, (Boxes{{1, 2, 3, 4}}));
        EXPECT_EQ(scores, std::vector<float>{0.5f});
    }
}

TEST(SsdDetect, SurvivesNotANumberAndInfinityInTheOutputs) {
    cv::Mat photo(100, 200, CV_8UC3, cv::Scalar(1, 2, 3));
    {
        SSD ssd(scripted_detector({1, 3000, 2}, {1, 3000, 4}, [](float* scores, float* boxes) {
            // 6000 is 3000 * 2 scores and 12000 is 3000 * 4 coordinates, so both tensors are NaN
            // throughout. No score passes a threshold, and the answer is the ordinary 1 for an
            // empty result.
            std::fill(scores, scores + 6000, kNaN);
            std::fill(boxes, boxes + 12000, kNaN);
        }));
        Boxes boxes;
        std::vector<float> scores;
        EXPECT_EQ(ssd.detect(photo, boxes, scores), 1);
    }
    {
        const float inf = std::numeric_limits<float>::infinity();
        SSD ssd(scripted_detector({1, 3000, 2}, {1, 3000, 4}, [=](float* scores, float* boxes) {
            std::fill(scores, scores + 6000, kNaN);
            // Each row holds two scores, so index 1 is the second score of the first row and index
            // 3 that of the second row. Only the first can become a box; the negative infinity
            // must lose against any threshold.
            scores[1] = inf;
            std::fill(boxes, boxes + 4, inf);
            boxes[0] = kNaN;
            scores[3] = -inf;
        }));
        Boxes boxes;
        std::vector<float> scores;
        EXPECT_EQ(ssd.detect(photo, boxes, scores), 0);
        // The first box is {NaN, inf, inf, inf}. NaN becomes 0 and each infinity is limited to the
        // image, 200 wide and 100 high, which gives 0, 100, 200, 100. The values are converted to
        // int, so they have to be limited before that.
        EXPECT_EQ(boxes, (Boxes{{0, 100, 200, 100}}));
        EXPECT_EQ(scores, std::vector<float>{inf});
    }
}

// A segmentation instance whose probability map, for an input of h x w, is pattern(h, w); its
// feature map is 32 x h/4 x w/4 of `feature`.
std::shared_ptr<FakeInstance> scripted_segmentation(std::function<cv::Mat(int, int)> pattern,
                                                    float feature = 0.5f,
                                                    std::vector<int> neck_shape = {}) {
    return std::make_shared<FakeInstance>([=](const vesk::DataMap& inputs, vesk::DataMap& outputs) {
        // The sizes are read from the input tensor, so the scripted outputs fit whatever input
        // size the crop was scaled to.
        const std::vector<int>& shape = inputs.at("input")->GetShape();
        const int h = shape[2], w = shape[3];
        const cv::Mat map = pattern(h, w);
        auto out = make_tensor({1, 1, h, w});
        // The map is copied through one pointer, so pattern must return a continuous float matrix
        // of exactly h x w.
        std::copy(map.ptr<float>(), map.ptr<float>() + size_t(h) * w, floats(out));
        outputs["out"] = out;
        // A given neck_shape replaces the regular quarter-size shape, which lets a test pair a
        // good probability map with an unusable feature map.
        outputs["neck_out"] = make_tensor(
            neck_shape.empty() ? std::vector<int>{1, 32, h / 4, w / 4} : neck_shape, feature);
    });
}

// Three separate bars on the map: three regions.
cv::Mat three_blobs(int h, int w) {
    // The bars reach x 499 and y 269, so the map must be at least 500 x 270. The 1000 x 600 crops
    // used with it give 576 x 320.
    cv::Mat map(h, w, CV_32F, cv::Scalar(0.0f));
    map(cv::Rect(40, 30, 200, 40)).setTo(0.9f);
    map(cv::Rect(40, 130, 200, 40)).setTo(0.9f);
    map(cv::Rect(300, 230, 200, 40)).setTo(0.9f);
    return map;
}

// Scripted classifier logits: `logits` for every run.
std::shared_ptr<FakeInstance> scripted_classifier(std::vector<float> logits) {
    return std::make_shared<FakeInstance>([=](const vesk::DataMap& inputs, vesk::DataMap& outputs) {
        // This check sits inside the callback, so it covers the patch of each run and not just the
        // first.
        EXPECT_EQ(inputs.at("input")->GetShape(), (std::vector<int>{1, 32, 15, 15}));
        // The output is as long as the list of logits, so a list of one value plays a classifier
        // with too few outputs.
        auto out = make_tensor({1, int(logits.size())});
        std::copy(logits.begin(), logits.end(), floats(out));
        outputs["out"] = out;
    });
}

TEST(DbclsDetectRegions, FindsAndSelectsTheBarcodeThroughTheEngineAndAppends) {
    REQUIRE_TEST_MODELS();
    // The wrapper counts runs of the shared model without changing how it answers.
    auto classifier = std::make_shared<CountingInstance>(models.classifier);
    DBCLS dbcls(models.segmentation, classifier);
    cv::Mat crop = label_crop();
    const Quad earlier = {{0, 0}, {50, 0}, {50, 20}, {0, 20}};
    std::vector<Quad> quads = {earlier};
    std::vector<float> scores = {0.7f};
    std::vector<std::vector<float>> probs = {{0.1f, 0.9f}};
    ASSERT_EQ(dbcls.detect_regions(crop, quads, scores, probs), 0);

    ASSERT_GE(quads.size(), 2u);
    EXPECT_EQ(quads[0], earlier);
    EXPECT_EQ(scores.size(), quads.size());
    // The earlier quad is classified again: one pair per quad after the pair already there.
    ASSERT_EQ(probs.size(), quads.size() + 1);
    EXPECT_EQ(classifier->runs, int(quads.size()));
    EXPECT_EQ(probs[0], (std::vector<float>{0.1f, 0.9f}));

    // The region over the symbol's centre is a barcode to the classifier.
    const cv::Point2f centre(500, 300);
    bool selected = false;
    // Index 0 is the earlier quad, so the search starts after it. The pair for quads[i] is at
    // probs[i + 1], because one pair was in the list before the call.
    for (size_t i = 1; i < quads.size(); ++i) {
        const std::vector<cv::Point2f> corners(quads[i].begin(), quads[i].end());
        // A positive result means strictly inside, so a quad that only touches the symbol's centre
        // does not count. If more than one region covers the centre, the last one decides.
        if (cv::pointPolygonTest(corners, centre, false) > 0) {
            selected = probs[i + 1][0] > 0.5f;
            EXPECT_GE(scores[i], 0.15f);
        }
    }
    EXPECT_TRUE(selected);
}

TEST(DbclsDetectRegions, ReportsWhatEachUnusualImageGives) {
    REQUIRE_TEST_MODELS();
    auto segmentation = std::make_shared<CountingInstance>(models.segmentation);
    auto classifier = std::make_shared<CountingInstance>(models.classifier);
    DBCLS dbcls(segmentation, classifier);
    struct Case {
        const char* name;
        cv::Mat image;
        int result;
    };
    // The result 0 with empty lists means the model ran and found nothing. The result 1 means the
    // image gave no input: 99 * 576 / 1800 is 31.68, which is less than the 32 the short side
    // needs.
    const Case cases[] = {
        {"blank label", cv::Mat(600, 1000, CV_8UC3, cv::Scalar(255, 255, 255)), 0},
        {"a single pixel", cv::Mat(1, 1, CV_8UC3, cv::Scalar(0, 0, 0)), 0},
        {"huge", cv::Mat(4500, 6000, CV_8UC3, cv::Scalar(200, 200, 200)), 0},
        {"one channel", cv::Mat(600, 1000, CV_8UC1, cv::Scalar(255)), 0},
        {"too thin", cv::Mat(99, 1800, CV_8UC3, cv::Scalar(0, 0, 0)), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The wrapper lives through all cases, so its count is noted before each call and the
        // difference taken after it.
        const int segmentation_runs = segmentation->runs;
        cv::Mat image = c.image;
        std::vector<Quad> quads;
        std::vector<float> scores;
        std::vector<std::vector<float>> probs;
        EXPECT_EQ(dbcls.detect_regions(image, quads, scores, probs), c.result);
        EXPECT_TRUE(quads.empty() && scores.empty() && probs.empty());
        // An image that is too thin is turned away before the model runs; each other image costs
        // exactly one run.
        EXPECT_EQ(segmentation->runs - segmentation_runs, c.result == 1 ? 0 : 1);
    }
    // No case gave a region, and without regions the classifier must not be run at all.
    EXPECT_EQ(classifier->runs, 0);

    std::vector<Quad> quads;
    std::vector<float> scores;
    std::vector<std::vector<float>> probs;
    cv::Mat empty;
    EXPECT_THROW(dbcls.detect_regions(empty, quads, scores, probs), cv::Exception);
    cv::Mat two_channels(600, 1000, CV_8UC2, cv::Scalar(255, 255));
    EXPECT_THROW(dbcls.detect_regions(two_channels, quads, scores, probs), cv::Exception);
}

TEST(DbclsDetectRegions, AnswersMinusOneWhenTheSegmentationOutputsCannotBeRead) {
    struct Case {
        const char* name;
        std::shared_ptr<vesk::Instance> instance;
    };
    // The shapes in these instances are those for the 1000 x 600 crop below: a 576 x 320 map and a
    // feature map of a quarter of that, 144 x 80. Only the named defect sets each case apart from
    // a good answer.
    auto no_out = std::make_shared<FakeInstance>([](const vesk::DataMap&, vesk::DataMap& outputs) {
        outputs["neck_out"] = make_tensor({1, 32, 80, 144});
    });
    auto no_neck = std::make_shared<FakeInstance>([](const vesk::DataMap&, vesk::DataMap& outputs) {
        outputs["out"] = make_tensor({1, 1, 320, 576});
    });
    auto flat_out =
        std::make_shared<FakeInstance>([](const vesk::DataMap&, vesk::DataMap& outputs) {
            outputs["out"] = make_tensor({320, 576});
            outputs["neck_out"] = make_tensor({1, 32, 80, 144});
        });
    auto failing = scripted_segmentation(three_blobs);
    failing->fail_on_run = 1;
    const Case cases[] = {
        {"no instance", nullptr},
        {"failed run", failing},
        {"no out", no_out},
        {"no neck_out", no_neck},
        {"out of two entries", flat_out},
        {"neck_out of 16 channels", scripted_segmentation(three_blobs, 0.5f, {1, 16, 80, 144})},
        {"neck_out of two batch items", scripted_segmentation(three_blobs, 0.5f, {2, 32, 80, 144})},
        {"neck_out of three entries", scripted_segmentation(three_blobs, 0.5f, {32, 80, 144})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This classifier would answer properly, so a result of -1 can only stem from the
        // segmentation step.
        auto classifier = scripted_classifier({1, 0});
        DBCLS dbcls(c.instance, classifier);
        cv::Mat crop(600, 1000, CV_8UC3, cv::Scalar(255, 255, 255));
        std::vector<Quad> quads = {{{0, 0}, {9, 0}, {9, 9}, {0, 9}}};
        std::vector<float> scores = {0.2f};
        std::vector<std::vector<float>> probs = {{0.3f, 0.7f}};
        EXPECT_EQ(dbcls.detect_regions(crop, quads, scores, probs), -1);
        // A failure at this stage leaves the earlier entries in place, whereas a failed classifier
        // run empties the lists. Callers must not count on either for each -1.
        EXPECT_EQ(quads.size(), 1u);
        EXPECT_EQ(scores.size(), 1u);
        EXPECT_EQ(probs.size(), 1u);
        // The feature map is checked before the first classification, so no region is classified
        // when that map is unusable.
        EXPECT_EQ(classifier->runs, 0);
    }
}

TEST(DbclsDetectRegions, EmptiesAllListsWhenAClassifierRunFails) {
    struct Case {
        const char* name;
        std::shared_ptr<FakeInstance> classifier;
        int runs;
    };
    auto second_fails = scripted_classifier({2, 0});
    // The first region is classified and the second fails, so there is partial work to discard.
    second_fails->fail_on_run = 2;
    auto no_out = std::make_shared<FakeInstance>([](const vesk::DataMap&, vesk::DataMap&) {});
    const Case cases[] = {
        {"second of three runs fails", second_fails, 2},
        {"one logit only", scripted_classifier({2}), 1},
        {"no out", no_out, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DBCLS dbcls(scripted_segmentation(three_blobs), c.classifier);
        cv::Mat crop(600, 1000, CV_8UC3, cv::Scalar(255, 255, 255));
        std::vector<Quad> quads;
        std::vector<float> scores;
        // A pair is in the list beforehand to show that a failed classification removes earlier
        // entries too, not only those of this call.
        std::vector<std::vector<float>> probs = {{0.3f, 0.7f}};
        EXPECT_EQ(dbcls.detect_regions(crop, quads, scores, probs), -1);
        EXPECT_TRUE(quads.empty() && scores.empty() && probs.empty());
        // Classification stops at the first failure: with three regions and a failure on the
        // second, the third is never run.
        EXPECT_EQ(c.classifier->runs, c.runs);
    }
    // Without a classifier instance, regions fail too; without regions nothing needs it.
    DBCLS no_classifier(scripted_segmentation(three_blobs), nullptr);
    cv::Mat crop(600, 1000, CV_8UC3, cv::Scalar(255, 255, 255));
    std::vector<Quad> quads;
    std::vector<float> scores;
    std::vector<std::vector<float>> probs;
    EXPECT_EQ(no_classifier.detect_regions(crop, quads, scores, probs), -1);
    // With an all-zero map there is nothing to classify, so the missing classifier is never
    // touched and the result is 0.
    DBCLS nothing_found(
        scripted_segmentation([](int h, int w) { return cv::Mat(h, w, CV_32F, cv::Scalar(0.0f)); }),
        nullptr);
    EXPECT_EQ(nothing_found.detect_regions(crop, quads, scores, probs), 0);
}

TEST(DbclsDetectRegions, ClassifiesEveryRegionInOrderWithTheSoftmaxPair) {
    // Equal logits give exactly 0.5 for each class, so the pairs can be compared without a
    // tolerance.
    auto classifier = scripted_classifier({0, 0});
    DBCLS dbcls(scripted_segmentation(three_blobs), classifier);
    cv::Mat crop(600, 1000, CV_8UC3, cv::Scalar(255, 255, 255));
    std::vector<Quad> quads;
    std::vector<float> scores;
    std::vector<std::vector<float>> probs;
    ASSERT_EQ(dbcls.detect_regions(crop, quads, scores, probs), 0);
    EXPECT_EQ(quads.size(), 3u);
    // Each bar is filled with 0.9 and the score averages only the pixels inside it, so the
    // background does not pull it down.
    EXPECT_EQ(scores, (std::vector<float>(3, 0.9f)));
    EXPECT_EQ(probs, (std::vector<std::vector<float>>(3, {0.5f, 0.5f})));
    EXPECT_EQ(classifier->runs, 3);
}

TEST(DbclsDetectRegions, ExaminesOnlyTheFirst1000OfManyContours) {
    // 34 x 34 separate 12 x 12 blobs on a 576 x 576 map; at scale 2 each is large enough.
    const auto many_blobs = [](int h, int w) {
        cv::Mat map(h, w, CV_32F, cv::Scalar(0.0f));
        for (int y = 0; y < 34; ++y) {
            // Blobs start 16 pixels apart and are 12 wide, so 4 empty pixels keep them separate.
            // The last one ends at 2 + 16 * 33 + 11 = 541, inside the 576 of the map.
            for (int x = 0; x < 34; ++x) map(cv::Rect(2 + 16 * x, 2 + 16 * y, 12, 12)).setTo(1.0f);
        }
        return map;
    };
    auto classifier = scripted_classifier({3, 1});
    DBCLS dbcls(scripted_segmentation(many_blobs), classifier);
    // 1152 is twice 576, so the 11 x 11 contour of each blob becomes 22 x 22 = 484 in the image,
    // above the smallest accepted area of 200. All 34 * 34 = 1156 blobs would qualify.
    cv::Mat crop(1152, 1152, CV_8UC3, cv::Scalar(255, 255, 255));
    std::vector<Quad> quads;
    std::vector<float> scores;
    std::vector<std::vector<float>> probs;
    ASSERT_EQ(dbcls.detect_regions(crop, quads, scores, probs), 0);
    EXPECT_EQ(quads.size(), 1000u);
    EXPECT_EQ(probs.size(), 1000u);
    // The limit also bounds the cost of a cluttered image: no more than 1000 classifier runs
    // follow from one call that starts with empty lists.
    EXPECT_EQ(classifier->runs, 1000);
}

TEST(DbclsDetectRegions, SurvivesNotANumberInTheOutputs) {
    cv::Mat crop(600, 1000, CV_8UC3, cv::Scalar(255, 255, 255));
    {
        DBCLS dbcls(scripted_segmentation(
                        [](int h, int w) { return cv::Mat(h, w, CV_32F, cv::Scalar(kNaN)); }),
                    scripted_classifier({1, 0}));
        std::vector<Quad> quads;
        std::vector<float> scores;
        std::vector<std::vector<float>> probs;
        // A map of NaN has no pixel above the threshold, so it counts as an image without regions
        // and not as an error.
        EXPECT_EQ(dbcls.detect_regions(crop, quads, scores, probs), 0);
        EXPECT_TRUE(quads.empty());
    }
    {
        // A feature map of NaN and NaN logits: the regions stand, none is selected.
        DBCLS dbcls(scripted_segmentation(three_blobs, kNaN), scripted_classifier({kNaN, 0}));
        std::vector<Quad> quads;
        std::vector<float> scores;
        std::vector<std::vector<float>> probs;
        EXPECT_EQ(dbcls.detect_regions(crop, quads, scores, probs), 0);
        ASSERT_EQ(probs.size(), 3u);
        // The check is written as not greater, because NaN also fails a less-or-equal comparison.
        // It mirrors the way a region is selected.
        for (const auto& pair : probs) EXPECT_FALSE(pair[0] > 0.5f);
    }
}

}  // namespace
