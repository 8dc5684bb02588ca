// The command-line host: one JSON line per photo and an exit status that says whether all were
// read.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <opencv2/imgcodecs.hpp>

#include "e2e_support.h"

namespace {

using namespace lorvane_e2e;

struct HostRun {
    int status;
    std::vector<Json::Value> lines;
};

HostRun run_host(const std::string& arguments) {
    const std::string command = std::string("'") + LORVANE_HOST + "' " + arguments + " 2>/dev/null";
    HostRun run{0, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, {}};
    std::string output;
    std::array<char, 4096> buffer;
    for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        output.append(buffer.data(), n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) run.lines.push_back(parse(line));
    return run;
}

class Host : public testing::Test {
public:
    void SetUp() override {
        folder = fs::path(testing::TempDir()) /
                 ("lorvane_host_" +
                  std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(folder);
        readable = (folder / "label.png").string();
        blank = (folder / "blank.jpg").string();
        cv::imwrite(readable, label_photo("1Z999AA10123456784", Background::plain));
        cv::imwrite(blank, cv::Mat(300, 400, CV_8UC3, cv::Scalar(240, 240, 240)));
        models = std::string("--models '") + LORVANE_TEST_MODELS_DIR + "' ";
    }
    void TearDown() override { fs::remove_all(folder); }

    fs::path folder;
    std::string readable, blank, models;
};

TEST_F(Host, PrintsOneLinePerPhotoAndExitsZeroWhenAllAreRead) {
    const HostRun run = run_host(models + "--threads 2 '" + readable + "' '" + readable + "'");
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.lines.size(), 2u);
    for (const Json::Value& line : run.lines) {
        EXPECT_EQ(line["status"].asString(), "read");
        EXPECT_EQ(line["text"].asString(), "1Z999AA10123456784");
        EXPECT_EQ(line["code"].asInt(), 0);
        EXPECT_EQ(line["message"].asString(), "Success.");
        EXPECT_TRUE(line["info"].isMember("total"));
        EXPECT_EQ(line["result"]["bill_bbox"].size(), 4u);
        EXPECT_EQ(line["photo"].asString(), readable);
    }
}

TEST_F(Host, ReportsPhotosNotReadAndExitsOne) {
    const std::string missing = (folder / "missing.jpg").string();
    const HostRun run = run_host(models + "'" + readable + "' '" + blank + "' '" + missing + "'");
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[0]["status"].asString(), "read");
    EXPECT_EQ(run.lines[1]["status"].asString(), "none");
    EXPECT_EQ(run.lines[1]["text"].asString(), "");
    EXPECT_EQ(run.lines[2]["status"].asString(), "unloadable");
}

TEST_F(Host, UsageAndModelErrorsExitTwo) {
    EXPECT_EQ(run_host(models).status, 2);  // no photo
    EXPECT_EQ(run_host(models + "--threads 0 '" + readable + "'").status, 2);
    EXPECT_EQ(run_host(models + "--bogus '" + readable + "'").status, 2);
    EXPECT_EQ(run_host("--models '" + folder.string() + "' '" + readable + "'").status, 2);
}

}  // namespace
