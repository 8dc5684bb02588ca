#include "models/rgb_resize.h"

#include <opencv2/imgproc.hpp>

ResizedRgb resize_to_rgb(const cv::Mat& image, cv::Size size) {
    ResizedRgb out;
    if (image.channels() == 3) {
        cv::resize(image, out.pixels, size, 0, 0, cv::INTER_LINEAR);
        out.channel_of[0] = 2;
        out.channel_of[1] = 1;
        out.channel_of[2] = 0;
        return out;
    }
    cv::Mat rgb;
    cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB);
    cv::resize(rgb, out.pixels, size, 0, 0, cv::INTER_LINEAR);
    out.channel_of[0] = 0;
    out.channel_of[1] = 1;
    out.channel_of[2] = 2;
    return out;
}
