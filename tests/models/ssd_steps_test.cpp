// The label detector's own steps: input tensor, suppression and box scaling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "input_reference.h"
#include "models/ssd.h"

namespace {

using Boxes = std::vector<std::vector<float>>;

// A uniform image stays uniform through resizing, so three offsets per plane are enough: the
// first, one inside and the last. Exact equality holds because dividing by 128, a power of two, is
// exact in a float.
TEST(SsdPreprocess, WritesRgbPlanesScaledTo300AndNormalised) {
    SSD ssd(nullptr);
    // Blue 0, green 128, red 255: planes come out red, green, blue.
    cv::Mat image(480, 640, CV_8UC3, cv::Scalar(0, 128, 255));
    std::map<std::string, std::shared_ptr<vesk::Data>> inputs;
    // The leftover entry shows that the call replaces the map's contents: afterwards the size must
    // be 1, with only "input" in it.
    inputs["stale"] = nullptr;
    ssd.preprocess_ssd(image, inputs);

    ASSERT_EQ(inputs.size(), 1u);
    const auto& tensor = inputs.at("input");
    ASSERT_TRUE(tensor);
    EXPECT_EQ(tensor->GetShape(), (std::vector<int>{1, 3, 300, 300}));
    const float* data = static_cast<const float*>(tensor->GetData());
    const size_t plane = 300 * 300;
    for (size_t at : {size_t(0), size_t(12345), plane - 1}) {
        EXPECT_EQ(data[at], 1.0f);                     // (255 - 127) / 128
        EXPECT_EQ(data[plane + at], 0.0078125f);       // (128 - 127) / 128
        EXPECT_EQ(data[2 * plane + at], -0.9921875f);  // (0 - 127) / 128
    }
}

// The plane index is ignored because the three channels share one mapping. The factor is 1/128, so
// byte 0 gives -0.9921875 and byte 255 gives 1.0, both exact, which lets the caller compare with
// != and no tolerance.
float ssd_value(int, uchar v) {
    return float((double(v) - 127.0) * 0.0078125);
}

// The tensor of an earlier call that the caller still holds stays as it was; one it has let go
// may be filled again, and then holds the new photo whole.
TEST(SsdPreprocess, FillsEveryValueAndLeavesHeldTensorsAlone) {
    SSD ssd(nullptr);
    cv::Mat first = models_test::noise_photo(640, 480, 11);
    cv::Mat second = models_test::noise_photo(1000, 700, 12);
    const cv::Size size(300, 300);
    std::map<std::string, std::shared_ptr<vesk::Data>> held, next;
    ssd.preprocess_ssd(first, held);
    // The first tensor is still held by its map here, and it is checked only after this second
    // call. If its memory were filled again, the comparison with the first photo would fail.
    ssd.preprocess_ssd(second, next);
    models_test::expect_input_planes(held.at("input"), first, size, ssd_value);
    models_test::expect_input_planes(next.at("input"), second, size, ssd_value);
    // Clearing both maps drops the references this test holds, so the third call is free to reuse
    // a buffer. Comparing every value then catches remains of an earlier photo.
    next.clear();
    held.clear();
    ssd.preprocess_ssd(first, next);
    models_test::expect_input_planes(next.at("input"), first, size, ssd_value);
}

// White grey input must give (255 - 127) / 128 = 1 in the planes; offset 2 * 300 * 300 is the
// first value of the third one. An empty image, two channels and 16-bit depth must each throw, and
// no entry may be left in the map after the last refusal.
TEST(SsdPreprocess, TakesGreyImagesAsGreyAndRefusesWhatItCannotConvert) {
    SSD grey_ssd(nullptr);
    std::map<std::string, std::shared_ptr<vesk::Data>> grey_inputs;
    cv::Mat grey(40, 40, CV_8UC1, cv::Scalar(255));
    grey_ssd.preprocess_ssd(grey, grey_inputs);
    const float* grey_data = static_cast<const float*>(grey_inputs.at("input")->GetData());
    EXPECT_EQ(grey_data[0], 1.0f);
    EXPECT_EQ(grey_data[2 * 300 * 300], 1.0f);

    SSD ssd(nullptr);
    std::map<std::string, std::shared_ptr<vesk::Data>> inputs;
    cv::Mat empty;
    EXPECT_THROW(ssd.preprocess_ssd(empty, inputs), cv::Exception);
    cv::Mat two_channels(40, 40, CV_8UC2, cv::Scalar(9, 9));
    EXPECT_THROW(ssd.preprocess_ssd(two_channels, inputs), cv::Exception);
    cv::Mat deep(40, 40, CV_16UC3, cv::Scalar(9, 9, 9));
    EXPECT_THROW(ssd.preprocess_ssd(deep, inputs), cv::Exception);
    EXPECT_TRUE(inputs.empty());
}

// Runs the suppression with the detector's own thresholds and limit, so the expectations below
// depend on those values. The copies keep the caller's vectors unchanged, and the result holds
// indices into `boxes` in the order they were kept.
std::vector<int> run_nms(const Boxes& boxes, const std::vector<float>& scores) {
    SSD ssd(nullptr);
    Boxes b = boxes;
    std::vector<float> s = scores;
    std::vector<int> kept;
    ssd.nms(b, s, kept, ssd.score_threshold, ssd.nms_threshold, ssd.top_k);
    return kept;
}

// A lower-scored box, its expected intersection over union with the best box, and whether it
// survives.
struct OverlapCase {
    std::vector<float> later;
    float overlap;
    bool kept;
};

TEST(SsdNms, SuppressesLaterCandidatesAboveTheOverlapThreshold) {
    const std::vector<float> best = {0.0f, 0.0f, 0.5f, 0.5f};
    // The best box has area 0.25. Shifted by 0.1, the intersection is 0.4 * 0.5 = 0.2 and the
    // union 0.3, giving 2/3; shifted by 0.25 they are 0.125 and 0.375, giving 1/3; shifted by 0.5
    // the boxes only touch, giving 0.
    const OverlapCase cases[] = {
        {{0.1f, 0.0f, 0.6f, 0.5f}, 2.0f / 3.0f, false},
        {{0.25f, 0.0f, 0.75f, 0.5f}, 1.0f / 3.0f, true},
        {{0.5f, 0.0f, 1.0f, 0.5f}, 0.0f, true},
    };
    for (const OverlapCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "later box x1 " << c.later[0]);
        EXPECT_NEAR(box_overlap(best, c.later), c.overlap, 1e-6);
        // The best box is passed second, so an expected {1, 0} also proves that the order comes
        // from the scores and not from the input positions.
        const std::vector<int> kept = run_nms({c.later, best}, {0.5f, 0.9f});
        const std::vector<int> expected = c.kept ? std::vector<int>{1, 0} : std::vector<int>{1};
        EXPECT_EQ(kept, expected);
    }
}

TEST(SsdNms, ExaminesScoresFromTheThresholdOnAndNeverNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The largest float below 0.1f, which pins the limit: a score of exactly 0.1f is kept, the
    // next one down is not.
    const float below = std::nextafter(0.1f, 0.0f);
    // The boxes are disjoint, so only the scores decide what is kept.
    const Boxes boxes = {{0.0f, 0.0f, 0.1f, 0.1f},
                         {0.2f, 0.2f, 0.3f, 0.3f},
                         {0.4f, 0.4f, 0.5f, 0.5f},
                         {0.6f, 0.6f, 0.7f, 0.7f}};
    EXPECT_EQ(run_nms(boxes, {0.1f, below, nan, 0.7f}), (std::vector<int>{3, 0}));
    EXPECT_TRUE(run_nms(boxes, {nan, nan, nan, nan}).empty());
}

// The union of two zero-area boxes is 0, so their overlap is 0 / 0, not a number. That never
// compares as above a threshold, and both points stay.
TEST(SsdNms, ZeroAreaCandidatesDoNotSuppressEachOther) {
    const std::vector<float> point = {0.3f, 0.3f, 0.3f, 0.3f};
    EXPECT_TRUE(std::isnan(box_overlap(point, point)));
    EXPECT_EQ(run_nms({point, point}, {0.9f, 0.8f}), (std::vector<int>{0, 1}));
}

// 3000 disjoint candidates with falling scores; candidate 1 lies on candidate 0.
TEST(SsdNms, ExaminesOnlyTheFirst200PositionsSuppressedOnesIncluded) {
    Boxes boxes;
    std::vector<float> scores;
    // The cells are 1/60 wide and 1/50 high and the boxes 0.01 on a side, so neighbours do not
    // meet. Scores fall from 0.99 to about 0.69, well above the score threshold, so a candidate's
    // position after sorting is its index and only the position limit can end the run.
    for (int i = 0; i < SSD::kCandidates; ++i) {
        const float x = float(i % 60) / 60.0f;
        const float y = float(i / 60) / 50.0f;
        boxes.push_back({x, y, x + 0.01f, y + 0.01f});
        scores.push_back(0.99f - float(i) * 0.0001f);
    }
    boxes[1] = boxes[0];
    const std::vector<int> kept = run_nms(boxes, scores);
    // Candidate 1 uses up one of the 200 positions without being kept, which leaves 0 and 2 to
    // 199.
    ASSERT_EQ(kept.size(), 199u);
    EXPECT_EQ(kept.front(), 0);
    EXPECT_EQ(kept[1], 2);
    EXPECT_EQ(kept.back(), 199);  // position 200 (candidate 200) is never reached
}

// Candidate buffers of the detector's layout with every candidate below the threshold.
struct Candidates {
    std::vector<float> boxes = std::vector<float>(SSD::kCandidates * 4, 0.0f);
    std::vector<float> scores = std::vector<float>(SSD::kCandidates * 2, 0.0f);

    // Scores lie in pairs and boxes in fours: for i = 7 the score goes to index 15 and the box to
    // 28 to 31. `box` must hold exactly four values, as a longer one would run into the next
    // candidate. The 1.0 for class 0 would show up in the results if the wrong column were read.
    void set(int i, float score, std::vector<float> box) {
        scores[2 * i + 1] = score;
        scores[2 * i] = 1.0f;  // class 0 is never read
        std::copy(box.begin(), box.end(), boxes.begin() + 4 * i);
    }
};

struct ScaleCase {
    std::vector<float> network_box;
    float width, height;
    std::vector<int> pixels;
};

// In the first case -0.25 clamps to 0 and 1.5 to 1, giving 0 and 640, while 0.5 and 0.75 of 480
// give 240 and 360. In the second, 99.9 truncates to 99. A right or bottom edge may equal the full
// width or height, as 641 and 479 show.
TEST(SsdPostprocess, ClampsThenScalesByWidthAndHeightTruncating) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const ScaleCase cases[] = {
        {{-0.25f, 0.5f, 1.5f, 0.75f}, 640, 480, {0, 240, 640, 360}},
        {{0.0f, 0.0f, 0.999f, 0.999f}, 100, 100, {0, 0, 99, 99}},
        {{0.0f, 0.0f, 1.0f, 1.0f}, 641, 479, {0, 0, 641, 479}},
        // Not-a-number coordinates count as 0, infinities clamp like other values.
        {{nan, -inf, inf, nan}, 640, 480, {0, 0, 640, 0}},
    };
    for (const ScaleCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "box starting " << c.network_box[0]);
        SSD ssd(nullptr);
        Candidates candidates;
        candidates.set(7, 0.5f, c.network_box);
        std::vector<std::vector<int>> boxes;
        std::vector<float> scores;
        ssd.postprocess_ssd(candidates.boxes.data(), candidates.scores.data(), boxes, scores,
                            c.width, c.height);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], c.pixels);
        EXPECT_EQ(scores, std::vector<float>{0.5f});
    }
}

// The vectors already hold one result, which must stay in front even though its score is lower
// than some new ones. The candidates include the first and last index, and one score lies exactly
// on the threshold.
TEST(SsdPostprocess, AppendsKeptBoxesInDescendingScoreOrder) {
    SSD ssd(nullptr);
    Candidates candidates;
    candidates.set(10, 0.3f, {0.0f, 0.0f, 0.1f, 0.1f});
    candidates.set(2999, 0.8f, {0.5f, 0.5f, 0.6f, 0.6f});
    candidates.set(0, 0.1f, {0.8f, 0.8f, 0.9f, 0.9f});
    std::vector<std::vector<int>> boxes = {{1, 2, 3, 4}};
    std::vector<float> scores = {0.25f};
    ssd.postprocess_ssd(candidates.boxes.data(), candidates.scores.data(), boxes, scores, 100, 100);
    EXPECT_EQ(boxes, (std::vector<std::vector<int>>{
                         {1, 2, 3, 4}, {50, 50, 60, 60}, {0, 0, 10, 10}, {80, 80, 90, 90}}));
    EXPECT_EQ(scores, (std::vector<float>{0.25f, 0.8f, 0.3f, 0.1f}));
}

// Greedy suppression as first written: every later candidate is tested against each kept one.
std::vector<int> reference_nms(const Boxes& boxes, const std::vector<float>& scores) {
    std::vector<int> order(scores.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] > scores[b]; });
    std::vector<int> kept;
    std::vector<bool> suppressed(scores.size(), false);
    // Suppressed candidates use up positions too, since k advances before they are skipped. The
    // scores are in descending order, so the first one below 0.1 ends the loop.
    for (size_t k = 0; k < order.size() && k < 200; ++k) {
        const int i = order[k];
        if (scores[i] < 0.1f) break;
        if (suppressed[i]) continue;
        kept.push_back(i);
        for (size_t j = k + 1; j < order.size(); ++j) {
            if (box_overlap(boxes[i], boxes[order[j]]) > 0.45f) suppressed[order[j]] = true;
        }
    }
    return kept;
}

// Crowded candidates around a few places, with distinct scores, many below the threshold.
TEST(SsdPostprocess, KeepsWhatGreedySuppressionKeepsOnCrowdedCandidates) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        cv::RNG rng(seed);
        std::vector<int> rank(SSD::kCandidates);
        for (int i = 0; i < SSD::kCandidates; ++i) rank[i] = i;
        // Shuffled ranks give each candidate its own score, rank / 3000 * 0.2, so there are no
        // ties and about half of them fall below 0.1.
        cv::randShuffle(rank, 1.0, &rng);
        Candidates candidates;
        Boxes clamped;
        std::vector<float> scores;
        for (int i = 0; i < SSD::kCandidates; ++i) {
            // Twelve centres, four across and three down, with boxes up to 0.3 wide and a shift of
            // up to 0.05. Some boxes reach past 0 or 1, so clamping changes their overlaps.
            const float cx = float(rng.uniform(0, 4)) * 0.25f + 0.1f;
            const float cy = float(rng.uniform(0, 3)) * 0.3f + 0.1f;
            const float w = rng.uniform(0.02f, 0.3f), h = rng.uniform(0.02f, 0.3f);
            const float jx = rng.uniform(-0.05f, 0.05f), jy = rng.uniform(-0.05f, 0.05f);
            const std::vector<float> box = {cx + jx - w / 2, cy + jy - h / 2, cx + jx + w / 2,
                                            cy + jy + h / 2};
            const float score = float(rank[i]) / float(SSD::kCandidates) * 0.2f;
            candidates.set(i, score, box);
            // The reference works on clamped boxes, because postprocessing is expected to give the
            // result that suppression has on those.
            std::vector<float> inside;
            for (float v : box) inside.push_back(std::min(std::max(v, 0.0f), 1.0f));
            clamped.push_back(inside);
            scores.push_back(score);
        }
        SSD ssd(nullptr);
        std::vector<std::vector<int>> boxes;
        std::vector<float> kept_scores;
        ssd.postprocess_ssd(candidates.boxes.data(), candidates.scores.data(), boxes, kept_scores,
                            1000, 800);
        const std::vector<int> expected = reference_nms(clamped, scores);
        // Guards against a trivial pass: with hardly any boxes kept, agreement would prove little.
        ASSERT_GT(expected.size(), 5u);
        ASSERT_EQ(boxes.size(), expected.size());
        for (size_t k = 0; k < expected.size(); ++k) {
            const std::vector<float>& box = clamped[expected[k]];
            EXPECT_EQ(boxes[k], (std::vector<int>{int(box[0] * 1000), int(box[1] * 800),
                                                  int(box[2] * 1000), int(box[3] * 800)}))
                << k;
            EXPECT_EQ(kept_scores[k], scores[expected[k]]) << k;
        }
        // Calling the suppression directly on the clamped boxes must give the same indices, which
        // separates a suppression error from one in clamping or scaling.
        EXPECT_EQ(run_nms(clamped, scores), expected);
    }
}

}  // namespace
