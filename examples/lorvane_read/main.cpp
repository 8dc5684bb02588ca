// lorvane_read: reads the waybill number from one or more photographs.
//
//   lorvane_read [--models DIR] [--threads N] PHOTO...
//
// Prints one JSON object per photograph and line:
//   {"photo":..., "status":"read"|"none"|"failed"|"unloadable", "text":..., "unreadable":...,
//    "code":..., "message":..., "info":{...}, "result":{...}}
// Exit status: 0 every photo was read, 1 at least one was not, 2 usage or model loading failed.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>
#include <opencv2/imgcodecs.hpp>

#include "lorvane_barcode_recognition.h"

namespace {

const char* const kModelFiles[] = {"detector.onnx",     "detector.json",   "segmentation.onnx",
                                   "segmentation.json", "classifier.onnx", "classifier.json"};

struct Options {
    std::string models;
    int threads = 1;
    std::vector<std::string> photos;
};

int usage(const char* message) {
    std::cerr << "lorvane_read: " << message << "\n"
              << "usage: lorvane_read [--models DIR] [--threads N] PHOTO...\n";
    return 2;
}

bool has_model_set(const std::string& folder) {
    return !folder.empty() &&
           std::filesystem::exists(std::filesystem::path(folder) / kModelFiles[0]);
}

// The project's own models, or the build's test models where the project has none.
std::string default_models() {
    return has_model_set(LORVANE_DEFAULT_MODELS) ? LORVANE_DEFAULT_MODELS : LORVANE_FALLBACK_MODELS;
}

bool parse(int argc, char** argv, Options& options, std::string& error) {
    options.models = default_models();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--models" || arg == "--threads") && i + 1 >= argc) {
            error = arg + " needs a value";
            return false;
        }
        if (arg == "--models") {
            options.models = argv[++i];
        } else if (arg == "--threads") {
            char* end = nullptr;
            const long threads = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || threads < 1 || threads > 256) {
                error = "--threads takes a number from 1 to 256";
                return false;
            }
            options.threads = (int)threads;
        } else if (arg == "--") {
            for (++i; i < argc; ++i) options.photos.push_back(argv[i]);
        } else if (!arg.empty() && arg[0] == '-') {
            error = "unknown option " + arg;
            return false;
        } else {
            options.photos.push_back(arg);
        }
    }
    if (options.photos.empty()) error = "no photograph given";
    return error.empty();
}

Json::Value parse_json(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(text);
    if (!Json::parseFromStream(builder, stream, &value, &errors)) return Json::Value(text);
    return value;
}

std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// Reads one photograph; returns true when a waybill text was accepted.
bool read_photo(CLorvane_barcode_recognition& engine, const std::string& path) {
    Json::Value line;
    line["photo"] = path;
    // imread applies the EXIF orientation, so a sideways phone photo arrives upright.
    barcode_input input;
    input.image = cv::imread(path, cv::IMREAD_COLOR);
    if (input.image.empty()) {
        line["status"] = "unloadable";
        line["message"] = "cannot read the image file";
        std::cout << compact(line) << std::endl;
        return false;
    }
    barcode_ret ret;
    const int result = engine.run(input, ret);
    const bool read = result == 0 && !ret.text.empty();
    line["status"] = result != 0 ? "failed" : read ? "read" : "none";
    line["text"] = ret.text;
    line["unreadable"] = ret.unreadable;
    line["code"] = ret.code;
    line["message"] = ret.message;
    line["info"] = parse_json(ret.info);
    line["result"] = parse_json(ret.result);
    std::cout << compact(line) << std::endl;
    return read;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parse(argc, argv, options, error)) return usage(error.c_str());

    // The whole host runs on the requested threads; the engine then has no thread count to
    // switch around each network run.
    cv::setNumThreads(options.threads);

    std::vector<std::string> model_files;
    for (const char* name : kModelFiles) {
        model_files.push_back((std::filesystem::path(options.models) / name).string());
    }

    // The engine prints its banner on standard output; keep that stream for the result lines.
    std::streambuf* out = std::cout.rdbuf(std::cerr.rdbuf());
    CLorvane_barcode_recognition engine;
    std::cout.rdbuf(out);

    model_init_ret init_ret;
    init_ret.code = 0;
    if (engine.init(model_files, options.threads, init_ret) != 0) {
        if (init_ret.code != 0) {
            std::cerr << "lorvane_read: " << init_ret.message << " (code " << init_ret.code
                      << ", models: " << options.models << ")\n";
        } else {
            std::cerr << "lorvane_read: the inference engine refused the model files in "
                      << options.models << "\n";
        }
        return 2;
    }

    bool all_read = true;
    for (const std::string& photo : options.photos)
        all_read = read_photo(engine, photo) && all_read;
    return all_read ? 0 : 1;
}
