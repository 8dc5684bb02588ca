// The library as a host uses it: the exported class only, linked as the shared library, loading
// the build's test model set and reading rendered waybills from synthetic photos.
#include "lorvane_barcode_recognition.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "e2e_support.h"

namespace {

using namespace lorvane_e2e;

// Gives each test its own folder with a copy of the model files, so a test can damage or replace
// them while the build's set stays intact. The process id and the test name in the folder name
// keep parallel runs apart.
class EndToEnd : public testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(model_files()[0]))
            << "test models missing in " << LORVANE_TEST_MODELS_DIR;
        scratch = fs::path(testing::TempDir()) /
                  ("lorvane_e2e_" + std::to_string(::getpid()) + "_" +
                   testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(scratch);
        // Overwriting lets a test call SetUp again to bring damaged copies back to their first
        // state.
        for (const std::string& file : model_files())
            fs::copy_file(file, scratch / fs::path(file).filename(),
                          fs::copy_options::overwrite_existing);
    }
    void TearDown() override { fs::remove_all(scratch); }

    fs::path scratch;
};

TEST_F(EndToEnd, ReadsARenderedWaybill) {
    CLorvane_barcode_recognition engine;
    model_init_ret init_ret;
    ASSERT_EQ(engine.init(model_files(), 1, init_ret), 0);
    for (Background background : {Background::plain, Background::textured}) {
        for (const std::string waybill :
             {"1Z999AA10123456784", "JD014600006281640023", "SF-1234567"}) {
            // The barcode_input overload is used here, and it reports its total as text, as the
            // isString check expects; a bare image would give a number.
            barcode_input input;
            input.image = label_photo(waybill, background);
            barcode_ret ret;
            EXPECT_EQ(engine.run(input, ret), 0);
            EXPECT_EQ(ret.text, waybill);
            EXPECT_EQ(ret.code, 0);
            EXPECT_EQ(ret.message, "Success.");
            const Json::Value info = parse(ret.info);
            for (const char* key : {"ssd", "db", "total"}) EXPECT_TRUE(info[key].isString()) << key;
            EXPECT_GE(info["zxing"].size(), 1u);
            EXPECT_EQ(parse(ret.result)["bill_bbox"].size(), 4u);
        }
    }
}

TEST_F(EndToEnd, TotalIsTextForARecordAndANumberForABareImage) {
    CLorvane_barcode_recognition engine;
    model_init_ret init_ret;
    ASSERT_EQ(engine.init(model_files(), 2, init_ret), 0);
    cv::Mat photo = label_photo("1Z999AA10123456784", Background::plain);
    barcode_ret ret;
    barcode_input input{photo};
    ASSERT_EQ(engine.run(input, ret), 0);
    const Json::Value as_text = parse(ret.info)["total"];
    ASSERT_TRUE(as_text.isString());
    const std::string total = as_text.asString();
    // The distance from the point to the end counts the point itself: "12.34" has size 5 and its
    // point at 2, so 3 means two decimals.
    EXPECT_EQ(total.size() - total.find('.'), 3u) << total;
    // The same image and the same record go through the other overload, so only the input type
    // differs between the two totals.
    ASSERT_EQ(engine.run(photo, ret), 0);
    EXPECT_TRUE(parse(ret.info)["total"].isDouble());
}

// Most of these inputs may be either read or refused. What is fixed is the contract around them:
// run returns 0 or 1, and the record agrees with it.
TEST_F(EndToEnd, BadImagesGiveAStatusNotACrash) {
    CLorvane_barcode_recognition engine;
    model_init_ret init_ret;
    ASSERT_EQ(engine.init(model_files(), 1, init_ret), 0);
    struct Case {
        const char* name;
        cv::Mat image;
    };
    const Case cases[] = {{"empty", cv::Mat()},
                          {"one_pixel", cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(255))},
                          {"one_row", cv::Mat(1, 3000, CV_8UC3, cv::Scalar::all(255))},
                          {"grey", cv::Mat(300, 300, CV_8UC1, cv::Scalar::all(200))},
                          {"four_channels", cv::Mat(300, 300, CV_8UC4, cv::Scalar::all(200))},
                          {"float", cv::Mat(300, 300, CV_32FC3, cv::Scalar::all(0.5))},
                          {"large", cv::Mat(4000, 6000, CV_8UC3, cv::Scalar::all(128))}};
    for (const Case& c : cases) {
        cv::Mat image = c.image;
        barcode_ret ret;
        const int result = engine.run(image, ret);
        EXPECT_TRUE(result == 0 || result == 1) << c.name;
        // Both sides must match: a return of 0 goes with code 0, and a return of 1 with some other
        // code.
        EXPECT_EQ(result == 0, ret.code == 0) << c.name << ": " << ret.message;
        EXPECT_FALSE(ret.message.empty()) << c.name;
        // The info text must be valid JSON with a total even when the image was refused.
        EXPECT_TRUE(parse(ret.info).isMember("total")) << c.name;
    }
    cv::Mat empty;
    barcode_ret ret;
    // The empty image is the one case with a fixed outcome. Its message is searched for a part, so
    // text around that part may vary.
    EXPECT_EQ(engine.run(empty, ret), 1);
    EXPECT_EQ(ret.code, 10);
    EXPECT_NE(ret.message.find("pipeline_v2]:Image is empty."), std::string::npos) << ret.message;
}

// Covers refusals made from the path list alone. These are reported in the init record, with code
// 2 for a wrong number of files and code 3 for a path that is not a regular file, while
// init_failure stays empty.
TEST_F(EndToEnd, InitChecksPathsBeforeTheEngine) {
    struct Case {
        const char* name;
        // Builds the list when called, not when the table is made, so a case can also create files
        // in the scratch folder first.
        std::function<std::vector<std::string>(const fs::path&)> files;
        int code;
        const char* message;
    };
    // Replaces one path of a full list. The index counts from 0, so "fourth_missing" passes 3.
    const auto with = [](const fs::path& folder, int index, const std::string& path) {
        std::vector<std::string> files = model_files(folder);
        files[index] = path;
        return files;
    };
    const Case cases[] = {
        {"none", [](const fs::path&) { return std::vector<std::string>{}; }, 2,
         "Model files not equal to 6"},
        {"five",
         [](const fs::path& d) {
             auto f = model_files(d);
             f.pop_back();
             return f;
         },
         2, "Model files not equal to 6"},
        {"seven",
         [](const fs::path& d) {
             auto f = model_files(d);
             f.push_back(f[0]);
             return f;
         },
         2, "Model files not equal to 6"},
        {"fourth_missing", [&](const fs::path& d) { return with(d, 3, (d / "nope").string()); }, 3,
         "Model file does not exist"},
        {"sixth_missing", [&](const fs::path& d) { return with(d, 5, (d / "nope").string()); }, 3,
         "Model file does not exist"},
        {"folder", [&](const fs::path& d) { return with(d, 2, d.string()); }, 3,
         "Model file does not exist"},
        {"empty_path", [&](const fs::path& d) { return with(d, 0, ""); }, 3,
         "Model file does not exist"},
        // Neither blocks nor reads without end: only regular files are read.
        {"fifo",
         [&](const fs::path& d) {
             const fs::path fifo = d / "fifo.onnx";
             // The list is built twice for each case, for init and for get_status, and mkfifo
             // fails if the name already exists.
             fs::remove(fifo);
             // Opening a FIFO for reading normally waits for a writer, and there is none here, so
             // a loader that opened it would hang the test.
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             return with(d, 2, fifo.string());
         },
         3, "Model file does not exist"},
        {"endless_device", [&](const fs::path& d) { return with(d, 4, "/dev/zero"); }, 3,
         "Model file does not exist"},
    };
    for (const Case& c : cases) {
        // A new engine for each case keeps the check on run meaningful: no models can be left from
        // an earlier case.
        CLorvane_barcode_recognition engine;
        model_init_ret ret;
        EXPECT_EQ(engine.init(c.files(scratch), 1, ret), 1) << c.name;
        EXPECT_EQ(ret.code, c.code) << c.name;
        EXPECT_EQ(ret.message, c.message) << c.name;
        barcode_ret run_ret;
        cv::Mat photo(10, 10, CV_8UC3);
        EXPECT_EQ(engine.run(photo, run_ret), 1) << c.name;  // nothing was appended
        // Code 80 is what run reports while the engine holds no models.
        EXPECT_EQ(run_ret.code, 80) << c.name;
        EXPECT_EQ(engine.init_failure(), "") << c.name;
        EXPECT_EQ(engine.get_status(c.files(scratch)), 0) << c.name;
    }
}

// Here all six paths are regular files, so the path checks pass and the refusal comes from
// loading. The init record then stays as the caller left it, and the reason is found in
// init_failure instead.
TEST_F(EndToEnd, EngineRefusalsLeaveTheRecordUntouched) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        const char* refused_pair;
    };
    const Case cases[] = {
        {"garbage_detector",
         [](const fs::path& d) { write_file(d / kDetectorPair.network_file, "not a network"); },
         kDetectorPair.name},
        {"empty_segmentation",
         [](const fs::path& d) { write_file(d / kSegmentationPair.network_file, ""); },
         kSegmentationPair.name},
        {"truncated_classifier",
         [](const fs::path& d) {
             const std::string bytes = read_file((d / kClassifierPair.network_file).string());
             // Half of the real bytes leaves a file that starts like a network but ends too early.
             write_file(d / kClassifierPair.network_file, bytes.substr(0, bytes.size() / 2));
         },
         kClassifierPair.name},
        {"swapped_manifests",
         [](const fs::path& d) {
             // The swap goes through a third name because renaming onto an existing file would
             // replace it and lose one manifest.
             fs::rename(d / kDetectorPair.manifest_file, d / "swap");
             fs::rename(d / kSegmentationPair.manifest_file, d / kDetectorPair.manifest_file);
             fs::rename(d / "swap", d / kSegmentationPair.manifest_file);
         },
         kDetectorPair.name},
        {"classifier_pair_is_the_detector",
         [](const fs::path& d) {
             // Network and manifest are copied together, so the two still belong to each other and
             // only their place in the list is wrong.
             fs::copy_file(d / kDetectorPair.network_file, d / kClassifierPair.network_file,
                           fs::copy_options::overwrite_existing);
             fs::copy_file(d / kDetectorPair.manifest_file, d / kClassifierPair.manifest_file,
                           fs::copy_options::overwrite_existing);
         },
         kClassifierPair.name},
        {"garbage_manifest",
         [](const fs::path& d) { write_file(d / kClassifierPair.manifest_file, "{\"format\":"); },
         kClassifierPair.name},
    };
    for (const Case& c : cases) {
        // Each case damages the scratch files, so they are copied afresh here; otherwise an
        // earlier case's damage could be the one reported.
        SetUp();
        c.damage(scratch);
        CLorvane_barcode_recognition engine;
        model_init_ret ret;
        // Marker values that init would have to overwrite if it wrote to the record at all.
        ret.code = 42;
        ret.message = "untouched";
        EXPECT_EQ(engine.init(model_files(scratch), 1, ret), 1) << c.name;
        EXPECT_EQ(ret.code, 42) << c.name;
        EXPECT_EQ(ret.message, "untouched") << c.name;
        // The refused pair is named with the engine's own reason.
        const std::string failure = engine.init_failure();
        // A reverse search from position 0 can match only at the start, so this tests for the
        // prefix "name: ".
        EXPECT_EQ(failure.rfind(std::string(c.refused_pair) + ": ", 0), 0u)
            << c.name << ": " << failure;
        // The 2 stands for the colon and the space, so there must be at least one character of
        // reason after them.
        EXPECT_GT(failure.size(), std::string(c.refused_pair).size() + 2) << c.name;
        barcode_ret run_ret;
        cv::Mat photo(10, 10, CV_8UC3);
        EXPECT_EQ(engine.run(photo, run_ret), 1) << c.name;
        EXPECT_EQ(run_ret.code, 80) << c.name;
    }
}

TEST_F(EndToEnd, SuccessfulInitLeavesTheRecordAsItWas) {
    // Zero and negative thread counts must be accepted like positive ones and still give an engine
    // that reads.
    for (int threads : {0, -3, 1, 4}) {
        CLorvane_barcode_recognition engine;
        model_init_ret ret;
        // The record starts with an old failure, and a successful init does not clear it. Callers
        // must therefore go by the return value and not by the code.
        ret.code = 3;
        ret.message = "Model file does not exist";
        EXPECT_EQ(engine.init(model_files(), threads, ret), 0) << threads;
        EXPECT_EQ(ret.code, 3);
        cv::Mat photo = label_photo("1Z999AA10123456784", Background::plain);
        barcode_ret run_ret;
        EXPECT_EQ(engine.run(photo, run_ret), 0) << threads;
        EXPECT_EQ(run_ret.text, "1Z999AA10123456784") << threads;
    }
}

TEST_F(EndToEnd, CopiesShareModelsAndMovesTakeThem) {
    CLorvane_barcode_recognition first;
    // The copy is made before any models are loaded, so the run on first below can work only if
    // both objects share their state, not just its contents at the time of copying.
    CLorvane_barcode_recognition copy(first);
    model_init_ret ret;
    ASSERT_EQ(copy.init(model_files(), 1, ret), 0);
    cv::Mat photo = label_photo("SF-1234567", Background::plain);
    barcode_ret run_ret;
    EXPECT_EQ(first.run(photo, run_ret), 0);  // models appended through the copy
    EXPECT_EQ(run_ret.text, "SF-1234567");

    CLorvane_barcode_recognition taker(std::move(first));
    // Using the moved-from object is deliberate: init must fail with code 7, and run must report
    // missing models as code 80, without crashing.
    EXPECT_EQ(first.init(model_files(), 1, ret), 1);
    EXPECT_EQ(ret.code, 7);
    EXPECT_EQ(ret.message, "Init unknown error");
    barcode_ret moved_ret;
    EXPECT_EQ(first.run(photo, moved_ret), 1);
    EXPECT_EQ(moved_ret.code, 80);

    barcode_ret taken_ret;
    EXPECT_EQ(taker.run(photo, taken_ret), 0);
    EXPECT_EQ(taken_ret.text, "SF-1234567");

    // A second init appends a second pair; run keeps using the first.
    ASSERT_EQ(taker.init(model_files(), 1, ret), 0);
    barcode_ret again;
    // The move took over only what first held, so copy still shares models with taker and sees
    // this second init too.
    EXPECT_EQ(copy.run(photo, again), 0);
    EXPECT_EQ(again.text, "SF-1234567");
}

// The answer depends on the files passed in, not on what the engine has loaded: the first probe
// gives 1 before any init. The list must still be complete and all its paths must exist, although
// only the first two files are tried.
TEST_F(EndToEnd, ProbeAnswersForTheDetectorPair) {
    CLorvane_barcode_recognition engine;
    EXPECT_EQ(engine.get_status(model_files()), 1);
    EXPECT_EQ(engine.get_status({}), 0);
    auto five = model_files();
    five.pop_back();
    EXPECT_EQ(engine.get_status(five), 0);
    auto sixth_missing = model_files(scratch);
    sixth_missing[5] = (scratch / "nope").string();
    EXPECT_EQ(engine.get_status(sixth_missing), 0);

    // Files 2 to 5 never reach the engine: anything readable will do.
    for (int i = 2; i < 6; ++i) write_file(scratch / lorvane_model_file(i), i % 2 ? "" : "junk");
    EXPECT_EQ(engine.get_status(model_files(scratch)), 1);
    // An instance request the detector pair cannot meet, or a broken pair, gives 0.
    fs::copy_file(model_files()[4], scratch / lorvane_model_file(0),
                  fs::copy_options::overwrite_existing);
    // The sources are the build's own files 4 and 5, since the scratch copies were overwritten
    // above.
    fs::copy_file(model_files()[5], scratch / lorvane_model_file(1),
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(engine.get_status(model_files(scratch)), 0);
    // Only file 0 changes here; file 1 is still the manifest copied in the step before.
    write_file(scratch / lorvane_model_file(0), "garbage");
    EXPECT_EQ(engine.get_status(model_files(scratch)), 0);

    // The probe leaves the engine object alone: init and run work as before.
    model_init_ret ret;
    ASSERT_EQ(engine.init(model_files(), 1, ret), 0);
    // Probing an engine that already holds models gives the same answer, and the run after it
    // still reads the waybill.
    EXPECT_EQ(engine.get_status(model_files()), 1);
    cv::Mat photo = label_photo("SF-1234567", Background::plain);
    barcode_ret run_ret;
    EXPECT_EQ(engine.run(photo, run_ret), 0);
    EXPECT_EQ(run_ret.text, "SF-1234567");
}

}  // namespace
