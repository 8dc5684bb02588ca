// A program outside the project, built against an installed package (with CMake's find_package or
// with pkg-config): it loads the installed model set from the folder the package names and runs
// one blank page through the public headers. Exit status 0 when all of that works.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lorvane_barcode_recognition.h"
#include "lorvane_model_set.h"
#include "lorvane_version.h"

// Both come from the package file: its version and its model folder.
#if !defined(LORVANE_PACKAGE_VERSION) || !defined(LORVANE_PACKAGE_MODELS_DIR)
#error "define LORVANE_PACKAGE_VERSION and LORVANE_PACKAGE_MODELS_DIR from the package file"
#endif

int main() {
    // The header and the package file must agree on the version.
    if (std::strcmp(LORVANE_VERSION, LORVANE_PACKAGE_VERSION) != 0) {
        std::fprintf(stderr, "consumer: header version %s, package version %s\n", LORVANE_VERSION,
                     LORVANE_PACKAGE_VERSION);
        return 1;
    }

    std::vector<std::string> files;
    for (std::size_t i = 0; i < kLorvaneModelFileCount; ++i)
        files.push_back(std::string(LORVANE_PACKAGE_MODELS_DIR) + "/" + lorvane_model_file(i));
    CLorvane_barcode_recognition engine;
    model_init_ret init_ret;
    if (engine.init(files, 1, init_ret) != 0) {
        std::fprintf(stderr, "consumer: init failed: %d %s %s\n", init_ret.code,
                     init_ret.message.c_str(), engine.init_failure().c_str());
        return 1;
    }

    cv::Mat blank(480, 640, CV_8UC3, cv::Scalar(255, 255, 255));
    barcode_ret ret;
    if (engine.run(blank, ret) != 0 || ret.code != 0 || !ret.text.empty()) {
        std::fprintf(stderr, "consumer: run on a blank page: %d %s \"%s\"\n", ret.code,
                     ret.message.c_str(), ret.text.c_str());
        return 1;
    }
    std::printf("consumer: lorvane_barcode %s loaded its models and ran: %s\n", LORVANE_VERSION,
                ret.message.c_str());
    return 0;
}
