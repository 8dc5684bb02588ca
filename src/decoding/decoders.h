// Barcode decoder adapters over zxing-cpp and zbar, and the acceptance test of
// decoded texts.
//
// Symbologies are named by zbar's type numbers: 128 Code 128, 64 QR Code,
// 13 EAN-13, 8 EAN-8, 93 Code 93, 38 Codabar, 12 UPC-A, 9 UPC-E and, for
// decode_zxing only, 25 Interleaved 2 of 5. An empty `types` list means every
// number an adapter knows; unknown numbers are skipped, repeats change nothing.
//
// The adapters read `image` (8-bit; one grey channel, or three channels in
// blue-green-red order, or four in blue-green-red-alpha order; views into a
// larger matrix are fine) and only ever append to `texts` and `checks`.
// `checks` receives Code 128 check values: the symbol value read in the check
// position of a Code 128 candidate, whether or not its checksum held.
//
// decode_zxing uses a process-wide list inside zxing-cpp: calls must not
// overlap (nor overlap any other use of zxing-cpp's Code 128 reader).
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

// Appends exactly one text (empty when nothing was read or the image cannot be
// read) and every Code 128 check value met during the read.
void decode_zxing(cv::Mat* image, std::vector<std::string>* texts, std::vector<int>* checks,
                  std::vector<int>* types);

// Appends one text for each symbol with non-empty data that zbar finds, and the
// check value of the last Code 128 candidate of the scan, if there was one.
// Code 128 characters above 127 (encoded with FNC4) come as their Latin-1 bytes.
void decode_zbar(cv::Mat* image, std::vector<std::string>* texts, std::vector<int>* checks,
                 std::vector<int>* types);

// The grey levels that decode_zxing reads: zxing-cpp's own luminance of each
// pixel's red, green and blue bytes (byte positions 2, 1 and 0), or the bytes
// of a one-channel image as they are (no copy). False, leaving `luminance`
// alone, for an image that is not 8-bit with one, three or four channels.
bool zxing_luminance(const cv::Mat& image, cv::Mat& luminance);

// Narrows a wide text as "%ls" does in the current locale: ASCII stays as is,
// the text ends at the first U+0000 and is cut after 255 bytes.
std::string wstring_to_string(std::wstring text);

// True when the text is 6 to 32 ASCII letters, digits and hyphens.
bool check_barcode_text(std::string text);
