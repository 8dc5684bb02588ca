// Callers that overlap by mistake: threads hammering two engine objects and a copy of one. Each
// request must come back whole and right, as if the requests had run one after another.
#include "lorvane_barcode_recognition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace lorvane_e2e;

struct Request {
    cv::Mat photo;
    std::string waybill;
    std::string result;  // the label box, as one request alone reports it
};

// A label photo on a canvas grown by `margin` pixels, so that every request has its own box.
Request make_request(const std::string& waybill, int margin) {
    Request request;
    const cv::Mat photo = label_photo(waybill, Background::plain);
    request.photo =
        cv::Mat(photo.rows + margin, photo.cols + margin, photo.type(), cv::Scalar(70, 120, 160));
    photo.copyTo(request.photo(cv::Rect(margin, margin, photo.cols, photo.rows)));
    request.waybill = waybill;
    return request;
}

TEST(Concurrency, OverlappingRequestsWaitForEachOther) {
    ASSERT_TRUE(fs::exists(model_files()[0])) << "test models missing";
    CLorvane_barcode_recognition first;
    CLorvane_barcode_recognition second;
    model_init_ret ret;
    ASSERT_EQ(first.init(model_files(), 2, ret), 0);
    ASSERT_EQ(second.init(model_files(), 1, ret), 0);
    CLorvane_barcode_recognition copy(first);

    std::vector<Request> requests = {make_request("1Z999AA10123456784", 0),
                                     make_request("JD014600006281640023", 40),
                                     make_request("SF-1234567", 90)};
    for (Request& request : requests) {
        barcode_ret alone;
        ASSERT_EQ(first.run(request.photo, alone), 0);
        ASSERT_EQ(alone.text, request.waybill);
        request.result = alone.result;
    }
    ASSERT_NE(requests[0].result, requests[1].result);

    CLorvane_barcode_recognition* engines[] = {&first, &second, &copy};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                const Request& request = requests[(t + i) % requests.size()];
                CLorvane_barcode_recognition& engine = *engines[(t + i) % 3];
                if (i % 4 == 3) {
                    // Loading and probing overlap the requests too.
                    model_init_ret init_ret;
                    if (engine.get_status(model_files()) != 1) ++wrong;
                    if (t == 0 && engine.init(model_files(), 1, init_ret) != 0) ++wrong;
                    continue;
                }
                barcode_input input{request.photo};
                barcode_ret ret;
                const int result = (i % 2) ? engine.run(input, ret) : engine.run(input.image, ret);
                if (result != 0 || ret.text != request.waybill || ret.result != request.result ||
                    ret.code != 0 || ret.message != "Success.")
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
