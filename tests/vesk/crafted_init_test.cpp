// The crafted segmentation pairs through the library's init, with the shipped detector and
// classifier pairs: a refusal (1), never a crash, in every build.
#include "lorvane_barcode_recognition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class CraftedInitTest : public testing::TestWithParam<const char*> {};

TEST_P(CraftedInitTest, InitReturnsOne) {
    const std::string models = LORVANE_MODELS_DIR;
    const std::string crafted = std::string(LORVANE_FIXTURES_DIR) + "/crafted/" + GetParam();
    const std::vector<std::string> files = {
        models + "/detector.onnx",      models + "/detector.json",   crafted + "/segmentation.onnx",
        crafted + "/segmentation.json", models + "/classifier.onnx", models + "/classifier.json"};
    CLorvane_barcode_recognition engine;
    model_init_ret ret;
    EXPECT_EQ(engine.init(files, 1, ret), 1);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CraftedInitTest, testing::Values("segv", "fpe"));

}  // namespace
