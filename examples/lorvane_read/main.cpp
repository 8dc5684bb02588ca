// lorvane_read: reads the waybill number from one or more photographs.
//
//   lorvane_read [--models DIR] [--threads N] PHOTO...
//
// Prints one JSON object per photograph and line, in the order given:
//   {"photo":..., "status":"read"|"none"|"failed"|"unloadable", "text":..., "unreadable":...,
//    "code":..., "message":..., "info":{...}, "result":{...}}
// Exit status: 0 every photo was read, 1 at least one was not, 2 usage or model loading failed.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <json/json.h>

#include "lorvane_barcode_recognition.h"
#include "lorvane_model_set.h"
#include "lorvane_version.h"
#include "photo_file.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage = "usage: lorvane_read [--models DIR] [--threads N] PHOTO...\n";

constexpr const char* kHelp =
    "Reads the waybill number (Code 128) from each photograph and prints one JSON line per\n"
    "photo, in the order given: \"status\" is read, none (nothing accepted), failed (see \"code\"\n"
    "and \"message\") or unloadable (see \"message\").\n"
    "\n"
    "  --models DIR   the folder of the six model files; by default the installed models\n"
    "                 (<prefix>/share/lorvane_barcode/models), or the project's models/ when\n"
    "                 run from the build tree\n"
    "  --threads N    threads of the recognition, 1 to 256 (default 1); the next photo is\n"
    "                 decoded on a thread of its own meanwhile\n"
    "  --help         this text\n"
    "  --version      the version\n"
    "\n"
    "Exit status: 0 every photo was read, 1 at least one was not, 2 a usage error or the\n"
    "models did not load.\n";

struct Options {
    std::string models;
    std::string models_origin;
    int threads = 1;
    std::vector<std::string> photos;
    bool help = false;
    bool version = false;
};

int usage(const std::string& message) {
    std::cerr << "lorvane_read: " << message << "\n" << kUsage;
    return 2;
}

// The installed host finds the installed models beside it; the build tree's host uses the
// project's own set. Never the test models: those read only hand-made photos.
void default_models(Options& options) {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    const bool in_build_tree =
        error || fs::equivalent(self.parent_path(), LORVANE_BUILD_BIN_DIR, error);
    if (in_build_tree) {
        options.models = LORVANE_DEFAULT_MODELS;
        options.models_origin = "the project's models";
    } else {
        options.models =
            (self.parent_path() / LORVANE_INSTALLED_MODELS).lexically_normal().string();
        options.models_origin = "the installed models";
    }
}

bool parse(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return true;
        }
        if (arg == "--version") {
            options.version = true;
            return true;
        }
        if ((arg == "--models" || arg == "--threads") && i + 1 >= argc) {
            error = arg + " needs a value";
            return false;
        }
        if (arg == "--models") {
            options.models = argv[++i];
            options.models_origin = "given with --models";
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
    if (options.models_origin.empty()) default_models(options);
    return error.empty();
}

// ---------------------------------------------------------------------------------------------
// Model loading

std::string size_text(std::uintmax_t bytes) {
    const bool gib = bytes >= (std::uintmax_t(1) << 30);
    std::ostringstream out;
    out << std::fixed << std::setprecision(1) << bytes / (gib ? 1073741824.0 : 1048576.0)
        << (gib ? " GiB" : " MiB");
    return out.str();
}

// Checks that each model file is there and can be read, naming every one that is not.
bool model_files_present(const std::vector<std::string>& files) {
    bool present = true;
    for (const std::string& file : files) {
        struct stat info {};
        std::string problem;
        if (::stat(file.c_str(), &info) != 0) {
            problem = errno == ENOENT ? "missing model file " + file
                                      : "cannot read model file " + file + ": " +
                                            std::generic_category().message(errno);
        } else if (!S_ISREG(info.st_mode)) {
            problem = "model file " + file + " is not a regular file";
        }
        if (!problem.empty()) {
            std::cerr << "lorvane_read: " << problem << "\n";
            present = false;
        }
    }
    return present;
}

// The model pair that the engine layer refused, named with its files and the layer's reason.
void report_refusal(const std::string& failure, const std::string& folder) {
    for (const lorvane_model_pair& pair : kLorvaneModelPairs) {
        const std::string prefix = std::string(pair.name) + ": ";
        if (failure.compare(0, prefix.size(), prefix) != 0) continue;
        std::cerr << "lorvane_read: the " << pair.name << " model pair (" << pair.network_file
                  << ", " << pair.manifest_file << " in " << folder
                  << ") was refused: " << failure.substr(prefix.size()) << "\n";
        return;
    }
    std::cerr << "lorvane_read: the inference engine refused the model files in " << folder
              << (failure.empty() ? "" : ": " + failure) << "\n";
}

// Loading a model set that does not fit in memory ends in std::bad_alloc: name the files.
void report_too_large(const std::vector<std::string>& files) {
    std::string largest;
    std::uintmax_t largest_size = 0, total = 0;
    for (const std::string& file : files) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(file, error);
        if (error) continue;
        total += size;
        if (size >= largest_size) {
            largest = file;
            largest_size = size;
        }
    }
    std::cerr << "lorvane_read: the model files are too large to load in the memory available: "
              << largest << " is " << size_text(largest_size) << " (" << size_text(total)
              << " in all)\n";
}

bool load_models(CLorvane_barcode_recognition& engine, const Options& options) {
    std::vector<std::string> files;
    for (std::size_t i = 0; i < kLorvaneModelFileCount; ++i)
        files.push_back((fs::path(options.models) / lorvane_model_file(i)).string());
    if (!model_files_present(files)) return false;

    model_init_ret init_ret;
    init_ret.code = 0;
    try {
        if (engine.init(files, options.threads, init_ret) == 0) return true;
    } catch (const std::bad_alloc&) {
        report_too_large(files);
        return false;
    } catch (const std::exception& error) {
        std::cerr << "lorvane_read: loading the models in " << options.models
                  << " failed: " << error.what() << "\n";
        return false;
    }
    if (init_ret.code != 0) {
        std::cerr << "lorvane_read: " << init_ret.message << " (code " << init_ret.code
                  << ", models: " << options.models << ")\n";
    } else {
        report_refusal(engine.init_failure(), options.models);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Photos

// Reads and decodes the photos on a thread of its own, ahead of the caller, so that decoding the
// next photo overlaps recognising this one. One photo waits in the hand-over slot while the reader
// decodes the one after.
class PhotoReader {
public:
    explicit PhotoReader(const std::vector<std::string>& paths)
        : paths_(paths), thread_([this] { read_all(); }) {}

    ~PhotoReader() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    PhotoReader(const PhotoReader&) = delete;
    PhotoReader& operator=(const PhotoReader&) = delete;

    // The next photo, in the order given; waits for the reader. Called once per photo.
    lorvane_read::StoredPhoto next() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return full_; });
        lorvane_read::StoredPhoto photo = std::move(slot_);
        full_ = false;
        lock.unlock();
        changed_.notify_all();
        return photo;
    }

private:
    void read_all() {
        std::vector<std::uint8_t> bytes;  // kept from photo to photo
        for (const std::string& path : paths_) {
            lorvane_read::StoredPhoto photo = lorvane_read::read_photo(path, bytes);
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !full_; });
            if (stopping_) return;
            slot_ = std::move(photo);
            full_ = true;
            lock.unlock();
            changed_.notify_all();
        }
    }

    const std::vector<std::string>& paths_;
    lorvane_read::StoredPhoto slot_;
    bool full_ = false;
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;  // last: starts once the rest is set up
};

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

// Recognises one loaded photo and prints its line; returns true when a waybill was accepted.
bool report_photo(CLorvane_barcode_recognition& engine, const std::string& path,
                  lorvane_read::LoadedPhoto& photo) {
    Json::Value line;
    line["photo"] = path;
    if (!photo.failure.empty()) {
        line["status"] = "unloadable";
        line["message"] = photo.failure;
        std::cout << compact(line) << std::endl;
        return false;
    }
    barcode_input input;
    input.image = photo.image;
    barcode_ret ret;
    int result = 1;
    std::string failure;
    try {
        result = engine.run(input, ret);
    } catch (const std::bad_alloc&) {
        failure = "not enough memory to recognise the photo";
    } catch (const std::exception& error) {
        failure = std::string("the recognition failed: ") + error.what();
    } catch (...) {
        failure = "the recognition failed";
    }
    if (!failure.empty()) {
        line["status"] = "failed";
        line["message"] = failure;
        std::cout << compact(line) << std::endl;
        return false;
    }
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

// Keeps freed photo buffers in the heap for the next photo. A 12-megapixel photo is 36 MB, over
// glibc's largest mmap threshold, so each buffer would be mapped afresh and page-faulted again.
void keep_freed_memory() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parse(argc, argv, options, error)) return usage(error);
    if (options.help) {
        std::cout << kUsage << "\n" << kHelp;
        return 0;
    }
    if (options.version) {
        std::cout << "lorvane_read " << LORVANE_VERSION << "\n";
        return 0;
    }
    keep_freed_memory();

    // The whole host runs on the requested threads; the engine then has no thread count to
    // switch around each network run.
    cv::setNumThreads(options.threads);

    // The engine prints its banner on standard output; keep that stream for the result lines.
    std::streambuf* out = std::cout.rdbuf(std::cerr.rdbuf());
    CLorvane_barcode_recognition engine;
    std::cout.rdbuf(out);

    std::cerr << "lorvane_read: models: " << options.models << " (" << options.models_origin
              << ")\n";
    if (!load_models(engine, options)) return 2;

    PhotoReader reader(options.photos);
    bool all_read = true;
    for (const std::string& path : options.photos) {
        // Turned upright here, not on the reader: decoding alone takes as long as recognising.
        lorvane_read::LoadedPhoto photo = lorvane_read::upright(reader.next());
        all_read = report_photo(engine, path, photo) && all_read;
    }
    return all_read ? 0 : 1;
}
