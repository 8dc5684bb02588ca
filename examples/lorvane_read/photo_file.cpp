#include "photo_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

namespace lorvane_read {

namespace {

std::string error_text(int error) {
    return std::generic_category().message(error);
}

const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a plain file";
}

// Reads a regular file whole into `bytes`. The file is opened without blocking and checked on the
// open descriptor: opening a FIFO would wait for a writer, and a device such as /dev/zero never
// ends. Returns why it could not, or an empty string.
std::string read_regular_file(const std::string& path, std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return "no such file";
        if (error == EACCES || error == EPERM) return "no permission to read the file";
        return "the file cannot be opened: " + error_text(error);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const std::string failure = "the file cannot be read: " + error_text(errno);
        ::close(fd);
        return failure;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::string("not a regular file (") + file_kind(info.st_mode) + ")";
    }
    std::string failure;
    std::size_t used = 0;
    bytes.resize(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1);
    for (;;) {
        if (used == bytes.size()) bytes.resize(2 * used);  // the file grew while being read
        const ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            failure = "the file cannot be read: " + error_text(errno);
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes.resize(used);
    return failure;
}

bool is_jpeg(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

// JPEG photos are decoded as stored and turned here; OpenCV turns other formats itself.
void decode(const std::vector<std::uint8_t>& bytes, StoredPhoto& photo) {
    if (!is_jpeg(bytes)) {
        photo.image = cv::imdecode(bytes, cv::IMREAD_COLOR);
        return;
    }
    photo.image = cv::imdecode(bytes, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    photo.orientation = jpeg_orientation(bytes.data(), bytes.size());
}

const char* const kNoMemory = "not enough memory to load the image";

std::string decode_failure(const cv::Exception& error) {
    // imgcodecs refuses images over its pixel limits before allocating them.
    if (error.err.find("CV_IO_MAX_IMAGE") != std::string::npos)
        return "the image is larger than the decoder allows (" + error.err + ")";
    if (error.code == cv::Error::StsNoMem) return std::string(kNoMemory) + " (" + error.err + ")";
    return "the image cannot be decoded: " + error.err;
}

// Runs `step`, turning whatever it throws into a failure message.
template <typename Step>
std::string failure_of(Step step) {
    try {
        step();
        return "";
    } catch (const cv::Exception& error) {
        return decode_failure(error);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (const std::exception& error) {
        return std::string("the image cannot be loaded: ") + error.what();
    } catch (...) {
        return "the image cannot be loaded";
    }
}

std::uint32_t read_u16(const std::uint8_t* p, bool big_endian) {
    return big_endian ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0];
}

std::uint32_t read_u32(const std::uint8_t* p, bool big_endian) {
    return big_endian ? (read_u16(p, true) << 16) | read_u16(p + 2, true)
                      : (read_u16(p + 2, false) << 16) | read_u16(p, false);
}

// The orientation tag (0x0112) of the first image file directory of an Exif TIFF block.
int tiff_orientation(const std::uint8_t* tiff, std::size_t size) {
    if (size < 8) return 1;
    const bool big_endian = tiff[0] == 'M' && tiff[1] == 'M';
    if (!big_endian && !(tiff[0] == 'I' && tiff[1] == 'I')) return 1;
    if (read_u16(tiff + 2, big_endian) != 42) return 1;
    const std::size_t directory = read_u32(tiff + 4, big_endian);
    if (directory > size - 2) return 1;
    const std::size_t entries = read_u16(tiff + directory, big_endian);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t entry = directory + 2 + 12 * i;
        if (entry + 12 > size) break;
        if (read_u16(tiff + entry, big_endian) != 0x0112) continue;
        const std::uint32_t value = read_u16(tiff + entry + 8, big_endian);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

// Where dst(r, c) is found in the source: y = y0 + r * ry + c * cy, x = x0 + r * rx + c * cx,
// with the far row and column written as -1 in y0 and x0.
struct SourceWalk {
    int y0, ry, cy, x0, rx, cx;
};

// OpenCV's decoders apply orientation 5 to 8 as a transpose followed by a flip (none,
// horizontal, both, vertical) and 2 to 4 as a flip (horizontal, both, vertical).
constexpr SourceWalk kWalks[9] = {
    {0, 1, 0, 0, 0, 1},     {0, 1, 0, 0, 0, 1},     {0, 1, 0, -1, 0, -1},
    {-1, -1, 0, -1, 0, -1}, {-1, -1, 0, 0, 0, 1},   {0, 0, 1, 0, 1, 0},
    {-1, 0, -1, 0, 1, 0},   {-1, 0, -1, -1, -1, 0}, {0, 0, 1, -1, -1, 0},
};

}  // namespace

StoredPhoto read_photo(const std::string& path, std::vector<std::uint8_t>& bytes) {
    StoredPhoto photo;
    const std::string thrown = failure_of([&] {
        photo.failure = read_regular_file(path, bytes);
        if (!photo.failure.empty()) return;
        if (bytes.empty()) {
            photo.failure = "not an image (the file is empty)";
            return;
        }
        decode(bytes, photo);
        if (photo.image.empty())
            photo.failure = "not an image, or in a format that cannot be decoded";
    });
    if (!thrown.empty()) photo.failure = thrown;
    if (!photo.failure.empty()) photo.image.release();
    return photo;
}

LoadedPhoto upright(StoredPhoto stored) {
    LoadedPhoto photo{std::move(stored.image), std::move(stored.failure)};
    if (!photo.failure.empty() || stored.orientation == 1) return photo;
    cv::Mat turned;
    photo.failure = failure_of([&] { apply_orientation(photo.image, stored.orientation, turned); });
    photo.image = photo.failure.empty() ? turned : cv::Mat();
    return photo;
}

LoadedPhoto load_photo(const std::string& path, std::vector<std::uint8_t>& bytes) {
    return upright(read_photo(path, bytes));
}

int jpeg_orientation(const std::uint8_t* bytes, std::size_t size) {
    if (size < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return 1;
    static const std::uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    std::size_t at = 2;
    while (at + 4 <= size) {
        if (bytes[at] != 0xFF) return 1;
        const std::uint8_t marker = bytes[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return 1;  // the headers end at the first scan
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a length
            at += 2;
            continue;
        }
        const std::size_t length = read_u16(bytes + at + 2, true);
        if (length < 2 || length > size - at - 2) return 1;
        if (marker == 0xE1 && length >= 8 && std::memcmp(bytes + at + 4, kExif, 6) == 0)
            return tiff_orientation(bytes + at + 10, length - 8);
        at += 2 + length;
    }
    return 1;
}

void apply_orientation(const cv::Mat& src, int orientation, cv::Mat& dst) {
    CV_Assert(src.type() == CV_8UC3 && orientation >= 1 && orientation <= 8);
    const SourceWalk& walk = kWalks[orientation];
    const bool transposed = orientation >= 5;
    dst.create(transposed ? src.cols : src.rows, transposed ? src.rows : src.cols, CV_8UC3);
    const int y0 = walk.y0 < 0 ? src.rows - 1 : 0;
    const int x0 = walk.x0 < 0 ? src.cols - 1 : 0;
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(src.step[0]);
    const std::ptrdiff_t row_step = walk.ry * step + walk.rx * 3;
    const std::ptrdiff_t col_step = walk.cy * step + walk.cx * 3;
    const std::uint8_t* origin = src.ptr<std::uint8_t>(y0) + 3 * x0;

    // Tiles of 64 x 64 pixels: the source rows a tile walks down stay in the first-level cache.
    constexpr int kTile = 64;
    const int tile_rows = (dst.rows + kTile - 1) / kTile;
    cv::parallel_for_(cv::Range(0, tile_rows), [&](const cv::Range& range) {
        for (int r0 = range.start * kTile; r0 < std::min(dst.rows, range.end * kTile);
             r0 += kTile) {
            const int r1 = std::min(dst.rows, r0 + kTile);
            for (int c0 = 0; c0 < dst.cols; c0 += kTile) {
                const int c1 = std::min(dst.cols, c0 + kTile);
                for (int r = r0; r < r1; ++r) {
                    const std::uint8_t* from = origin + r * row_step + c0 * col_step;
                    std::uint8_t* to = dst.ptr<std::uint8_t>(r) + 3 * c0;
                    for (int c = c0; c < c1; ++c, from += col_step, to += 3) {
                        to[0] = from[0];
                        to[1] = from[1];
                        to[2] = from[2];
                    }
                }
            }
        }
    });
}

}  // namespace lorvane_read
