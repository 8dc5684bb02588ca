#pragma once

#include <opencv2/core.hpp>

// A blue-green-red image resized for a network input, with the place of each colour in a pixel.
struct ResizedRgb {
    cv::Mat pixels;     // three bytes a pixel
    int channel_of[3];  // offsets of red, green and blue within a pixel
};

// The same values as converting to red-green-blue order and then resizing bilinearly: the resize
// treats every channel alike, so the order of the two steps does not matter, and resizing first
// spares converting every pixel of a large photo. Images without three channels go through the
// conversion first, as it defines them.
ResizedRgb resize_to_rgb(const cv::Mat& image, cv::Size size);

// For each plane of a network input (red, green, blue), the float that each 8-bit value becomes.
// A table holds exactly what the per-pixel arithmetic gives, without doing it per pixel.
struct PlaneTables {
    float value[3][256];
};

// Writes the resized pixels into `buffer` as three planes, red, green, blue, each of rows x cols
// floats, through the tables.
void fill_planes(const ResizedRgb& rgb, const PlaneTables& tables, float* buffer);
