#pragma once
// Loading photographs for the host: only regular files are opened and every failure is a
// message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace lorvane_read {

// A photo as loaded: the image, or why there is none.
struct LoadedPhoto {
    cv::Mat image;        // 8-bit BGR, upright
    std::string failure;  // empty when loaded
};

// A photo read from its file and decoded as stored, not yet turned upright: the host turns it
// on the thread that recognises it, so that reading ahead does not do all the work.
struct StoredPhoto {
    cv::Mat image;        // 8-bit BGR, as stored
    int orientation = 1;  // EXIF orientation still to apply
    std::string failure;  // empty when decoded
};

// Reads and decodes the photo at `path`. `bytes` holds the file and is kept for the next photo.
// Every failure is a message in the result; never throws.
StoredPhoto read_photo(const std::string& path, std::vector<std::uint8_t>& bytes);

// Turns a stored photo upright: the same pixels as cv::imread(path, IMREAD_COLOR) gives. Never
// throws.
LoadedPhoto upright(StoredPhoto stored);

// read_photo, then upright.
LoadedPhoto load_photo(const std::string& path, std::vector<std::uint8_t>& bytes);

// The EXIF orientation (1 to 8) of a JPEG file's bytes; 1 when it has none or the data is damaged.
int jpeg_orientation(const std::uint8_t* bytes, std::size_t size);

// Writes `src` (CV_8UC3) turned as EXIF orientation `orientation` says into `dst`, as OpenCV's
// decoders turn it, in one pass over tiles: cv::transpose then cv::flip take two passes, the
// first striding across whole rows. `dst` must not share `src`'s pixels.
void apply_orientation(const cv::Mat& src, int orientation, cv::Mat& dst);

}  // namespace lorvane_read
