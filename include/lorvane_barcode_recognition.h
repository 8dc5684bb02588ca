#pragma once

// The recognition library's one public header: the engine class and the records a host passes to
// it.

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#if defined(_WIN32)
#if defined(LORVANE_STATIC)
#define LORVANE_EXPORT
#elif defined(LORVANE_BUILDING_LIBRARY)
#define LORVANE_EXPORT __declspec(dllexport)
#else
#define LORVANE_EXPORT __declspec(dllimport)
#endif
#else
#define LORVANE_EXPORT __attribute__((visibility("default")))
#endif

// The request of `run`: the photograph, 8-bit, three channels, blue-green-red order.
struct barcode_input {
    cv::Mat image;
};

// The result of `run`. The library never clears `text` and never resets `unreadable`: a record
// reused for a further call keeps both unless the host resets them.
struct barcode_ret {
    std::string text;         // the accepted waybill text
    bool unreadable = false;  // a region was selected but no text was accepted
    int code = 0;             // 0 success, else the failure code
    std::string message;      // "Success." or the failure line
    std::string info;         // compact JSON of the stage timings (milliseconds)
    std::string result;       // compact JSON of the result: {"bill_bbox":[left,top,right,bottom]}
};

// The result of `init` for its own checks: 2 wrong number of paths, 3 a file that cannot be read
// or is not a regular file, 7 an engine object without a model list. Untouched on success and on
// engine failures (see `init_failure`).
struct model_init_ret {
    int code = 0;
    std::string message;
};

// The engine object: a handle onto a shared list of loaded models. Copies share the list; moves
// transfer it. One request at a time per process: `init`, `get_status` and `run` on any engine
// objects take one process-wide lock, so overlapping callers wait for each other.
class LORVANE_EXPORT CLorvane_barcode_recognition {
public:
    class ModelImp;

    CLorvane_barcode_recognition();
    CLorvane_barcode_recognition(const CLorvane_barcode_recognition& other);
    CLorvane_barcode_recognition(CLorvane_barcode_recognition&& other) noexcept;
    CLorvane_barcode_recognition& operator=(const CLorvane_barcode_recognition& other);
    CLorvane_barcode_recognition& operator=(CLorvane_barcode_recognition&& other) noexcept;
    ~CLorvane_barcode_recognition();

    // Loads the six model files (detector, segmentation and classifier pairs, in that order).
    // `n` is the thread count of every engine instance (at least 1). Returns 0 or 1.
    int init(std::vector<std::string> model_files, int n, model_init_ret& ret);

    // Why the latest `init` through this object's models failed in the inference engine: the
    // pair's name and the engine's reason, e.g. "segmentation: vesk: ...". Empty when it
    // succeeded or failed on its own checks (those are in `model_init_ret`).
    std::string init_failure() const;

    // Probes a set of six model files: 1 when the detector pair loads and makes an instance.
    int get_status(std::vector<std::string> model_files);

    // Reads one photograph. Returns 0 when the pipeline ended normally (text accepted, no label,
    // or nothing readable) and 1 on a failure, whose code and message are in `ret`.
    int run(barcode_input& input, barcode_ret& ret);
    int run(cv::Mat& image, barcode_ret& ret);

private:
    std::shared_ptr<ModelImp> imp;
};
