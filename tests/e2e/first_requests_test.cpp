// The result document of a fresh process: null until the first label box, {} afterwards. Its own
// program, since the status record is process-wide and any earlier read would record a box.
#include "lorvane_barcode_recognition.h"

#include "e2e_support.h"

namespace {

using namespace lorvane_e2e;

TEST(FirstRequests, ResultIsNullUntilTheFirstLabelBoxThenEmpty) {
    CLorvane_barcode_recognition engine;
    model_init_ret init_ret;
    ASSERT_EQ(engine.init(model_files(), 1, init_ret), 0);
    // The test detector finds no label on a black photo.
    cv::Mat dark(400, 600, CV_8UC3, cv::Scalar::all(0));
    barcode_ret ret;
    ret.text = "EARLIER";
    EXPECT_EQ(engine.run(dark, ret), 0);
    EXPECT_EQ(ret.result, "null");
    EXPECT_EQ(ret.message, "Success.");
    EXPECT_EQ(parse(ret.info).getMemberNames(), std::vector<std::string>{"total"});

    cv::Mat photo = label_photo("1Z999AA10123456784", Background::plain);
    EXPECT_EQ(engine.run(photo, ret), 0);
    EXPECT_EQ(ret.text, "1Z999AA10123456784");

    EXPECT_EQ(engine.run(dark, ret), 0);
    EXPECT_EQ(ret.result, "{}");
    EXPECT_EQ(ret.text, "1Z999AA10123456784");  // never cleared
}

}  // namespace
