#pragma once

// The peer the recognition is measured against: zxing-cpp alone on the whole photo, Code 128
// only, try harder, on OpenCV's grey image. The evaluation tool and the speed benchmark both use
// it, so that their figures are of the same reader.

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ReadBarcode.h"

inline std::vector<std::string> read_whole_photo_code128(const cv::Mat& photo) {
    cv::Mat grey;
    cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
    ZXing::ImageView view(grey.data, grey.cols, grey.rows, ZXing::ImageFormat::Lum, (int)grey.step);
    ZXing::ReaderOptions options;
    options.setFormats(ZXing::BarcodeFormat::Code128);
    options.setTryHarder(true);
    std::vector<std::string> texts;
    for (const ZXing::Barcode& barcode : ZXing::ReadBarcodes(view, options))
        texts.push_back(barcode.text());
    return texts;
}
