/*
 * Turns an image into planar float input in two steps: resize_to_rgb returns the resized pixels
 * with each colour's byte offset, and fill_planes uses those offsets to look every byte up in the
 * tables.
 */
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

void fill_planes(const ResizedRgb& rgb, const PlaneTables& tables, float* buffer) {
    const cv::Mat& pixels = rgb.pixels;
    // The loops below step through raw bytes three at a time, so another depth or channel count
    // would be misread.
    CV_Assert(pixels.type() == CV_8UC3);
    const size_t plane = size_t(pixels.rows) * size_t(pixels.cols);
    // For 300 x 300 pixels a plane is 90000 floats, so blue starts at buffer + 180000 and the
    // caller must provide 270000.
    float* planes[3] = {buffer, buffer + plane, buffer + 2 * plane};
    const int red = rgb.channel_of[0], green = rgb.channel_of[1], blue = rgb.channel_of[2];
    for (int y = 0; y < pixels.rows; ++y) {
        const uchar* pixel = pixels.ptr<uchar>(y);
        const size_t row = size_t(y) * size_t(pixels.cols);
        float* r = planes[0] + row;
        float* g = planes[1] + row;
        float* b = planes[2] + row;
        for (int x = 0; x < pixels.cols; ++x, pixel += 3) {
            r[x] = tables.value[0][pixel[red]];
            g[x] = tables.value[1][pixel[green]];
            b[x] = tables.value[2][pixel[blue]];
        }
    }
}
