// lorvane_evaluate: measures the recognition over folders of photos with expected texts.
//
//   lorvane_evaluate [--models DIR] [--threads N] [--list] FOLDER...
//
// Each FOLDER holds photos and an `expected.tsv` with the columns file, symbology, role, text:
// the row whose role is "tracking" is the waybill to read; every other text on the photo must
// never be returned. The short form file, text names the waybill alone. A folder without the
// table holds each image beside NAME.txt with its text, a waybill where the acceptance check
// passes it. Prints a Markdown summary:
// read rate, wrong reads, stage times (median and 95th percentile), the stage where each unread
// photo was lost, and zxing-cpp alone on the whole photo (Code 128 only, try harder) on the same
// photos. --list adds one line per photo.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "code.h"
#include "expected_photos.h"
#include "lorvane_barcode_recognition.h"
#include "lorvane_model_set.h"
#include "models/dbcls.h"
#include "vesk_instance.h"
#include "whole_photo_zxing.h"

namespace fs = std::filesystem;

namespace {

// What one photo gave. `read` and `wrong` are never both true; both stay false when the engine
// returned no text, and `lost` then says why.
struct Outcome {
    bool read = false;
    bool wrong = false;
    bool baseline_read = false;
    std::string text;
    std::string lost;  // stage where an unread photo was lost
    // Milliseconds under the stage keys of the engine's info JSON.
    std::map<std::string, double> times;
};

// The folder's photos; the tool stops when the folder has none with an expected text.
std::vector<ExpectedPhoto> read_expected(const fs::path& folder) {
    std::vector<ExpectedPhoto> photos;
    // Tested first because a directory iterator throws on a path that is no directory; such a path
    // leaves the list empty and ends in the message below.
    if (fs::is_directory(folder)) photos = read_folder_photos(folder);
    if (photos.empty()) {
        std::cerr << "lorvane_evaluate: no expected.tsv and no texts beside photos in " << folder
                  << "\n";
        // Ends the whole run without a summary, even after earlier folders were measured. Status 2
        // sets it apart from 1, a finished run with imperfect results.
        std::exit(2);
    }
    return photos;
}

// Binary mode keeps the model bytes unchanged. A file that cannot be opened gives an empty string,
// not an error.
std::string read_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The status and the error text are dropped. Empty input leaves the value null, and key lookups on
// it then find nothing.
Json::Value parse(const std::string& text) {
    Json::Value value;
    std::istringstream stream(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    Json::parseFromStream(builder, stream, &value, &errors);
    return value;
}

// Brings a stage time to one number whichever way it is stored. Arrays are summed recursively, so
// ["1.5", 2, [0.5]] gives 4.0; null and text without a leading number count as 0.
double as_ms(const Json::Value& value) {
    if (value.isString()) return std::atof(value.asCString());
    if (value.isNumeric()) return value.asDouble();
    double sum = 0;
    if (value.isArray()) {
        for (const Json::Value& entry : value) sum += as_ms(entry);
    }
    return sum;
}

// The region model of its own, to tell "no region" from "no region selected".
class RegionProbe {
public:
    // Needs both networks. If either fails to load, model_ stays null and the tool still runs, but
    // can no longer tell the two region stages apart.
    RegionProbe(const fs::path& models, int threads) {
        auto db = load(models, kLorvaneModelPairs[1], threads);
        auto cls = load(models, kLorvaneModelPairs[2], threads);
        if (db && cls) model_ = std::make_shared<DBCLS>(db, cls);
    }

    // Follows the pipeline backwards from its results: without a box the label was not found, and
    // with `unreadable` set the loss came at decoding. Detection runs again just for what remains.
    std::string lost_stage(const cv::Mat& photo, const Json::Value& bbox, bool unreadable) {
        if (!bbox.isArray() || bbox.size() != 4) return "no label box";
        if (unreadable) return "not decoded";
        if (!model_) return "no region selected";
        // The values are two opposite corners, x before y, and the second is exclusive: [10, 20,
        // 110, 70] gives a crop 100 wide and 50 high. The crop shares the photo's pixels, and the
        // box must lie inside the photo, as OpenCV throws otherwise.
        cv::Mat label = photo(cv::Rect(cv::Point(bbox[0].asInt(), bbox[1].asInt()),
                                       cv::Point(bbox[2].asInt(), bbox[3].asInt())));
        std::vector<std::vector<cv::Point>> quads;
        std::vector<float> scores;
        std::vector<std::vector<float>> probs;
        // The call fills all three vectors, but the answer depends just on whether any quad was
        // found.
        model_->detect_regions(label, quads, scores, probs);
        return quads.empty() ? "no region" : "no region selected";
    }

private:
    // The pair's output array has a fixed size, so output_count limits which entries are passed on
    // as outputs.
    static std::shared_ptr<vesk::Instance> load(const fs::path& models,
                                                const lorvane_model_pair& pair, int threads) {
        return init_vesk_model(
            read_bytes(models / pair.network_file), read_bytes(models / pair.manifest_file),
            {pair.input_shape.begin(), pair.input_shape.end()},
            {pair.outputs.begin(), pair.outputs.begin() + pair.output_count}, threads);
    }

    std::shared_ptr<DBCLS> model_;
};

// One exact match among the texts is enough. Further texts that differ are not held against the
// baseline, unlike the pipeline's wrong reads.
bool baseline_reads(const cv::Mat& photo, const std::string& expected) {
    for (const std::string& text : read_whole_photo_code128(photo)) {
        if (text == expected) return true;
    }
    return false;
}

// Takes the values by copy, so sorting leaves the caller's order alone. The index is rounded down:
// with 10 values, 0.5 picks index 5, the upper of the two middle ones, and 0.95 picks index 9, the
// largest. The minimum keeps a fraction of 1 in range.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, (std::size_t)(fraction * values.size()));
    return values[index];
}

// Multiplying by 100.0 first avoids integer division: 1 of 3 gives "33.3 %". A whole of 0 gives
// "0.0 %".
std::string percent(int part, int whole) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(1) << (whole ? 100.0 * part / whole : 0.0) << " %";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    fs::path models = LORVANE_DEFAULT_MODELS;
    int threads = 1;
    bool list = false;
    std::vector<fs::path> folders;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last fails this test and falls through to the
        // usage message.
        if (arg == "--models" && i + 1 < argc) {
            models = argv[++i];
        } else if (arg == "--threads" && i + 1 < argc) {
            // atoi returns 0 for text that is no number, which the lower bound turns into one
            // thread.
            threads = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--list") {
            list = true;
        } else if (!arg.empty() && arg[0] != '-') {
            folders.push_back(arg);
        } else {
            std::cerr
                << "usage: lorvane_evaluate [--models DIR] [--threads N] [--list] FOLDER...\n";
            return 2;
        }
    }
    if (folders.empty()) {
        std::cerr << "usage: lorvane_evaluate [--models DIR] [--threads N] [--list] FOLDER...\n";
        return 2;
    }

    cv::setNumThreads(threads);  // the whole pipeline on the measured thread count
    std::streambuf* out = std::cout.rdbuf(std::cerr.rdbuf());  // the banner goes to stderr
    CLorvane_barcode_recognition engine;
    // Put back before any results are printed, so that stdout carries the report alone.
    std::cout.rdbuf(out);
    std::vector<std::string> files;
    for (std::size_t i = 0; i < kLorvaneModelFileCount; ++i)
        files.push_back((models / lorvane_model_file(i)).string());
    model_init_ret init_ret;
    if (engine.init(files, threads, init_ret) != 0) {
        // A failure may be described in either place: the message of init_ret counts when its code
        // is set, otherwise the engine's own account is used.
        const std::string reason = init_ret.code != 0 ? init_ret.message : engine.init_failure();
        std::cerr << "lorvane_evaluate: cannot load the models in " << models
                  << (reason.empty() ? "" : ": " + reason) << "\n";
        return 2;
    }
    // Loads its own copies of the two networks. The stage times come from the engine's info, so
    // the probe's work does not enter them.
    RegionProbe probe(models, threads);

    std::vector<Outcome> outcomes;
    for (const fs::path& folder : folders) {
        for (const ExpectedPhoto& photo : read_expected(folder)) {
            barcode_input input;
            input.image = cv::imread(photo.path.string(), cv::IMREAD_COLOR);
            Outcome outcome;
            // An unloadable photo still counts in the total and so lowers the read rate, but it
            // adds no stage times.
            if (input.image.empty()) {
                outcome.lost = "unloadable";
                outcomes.push_back(outcome);
                continue;
            }
            barcode_ret ret;
            engine.run(input, ret);
            outcome.text = ret.text;
            // With waybill "A1", the text "A1" is a read, "B2" is wrong and an empty text is
            // neither. On a photo without a waybill, any returned text is wrong.
            outcome.read = !photo.waybill.empty() && ret.text == photo.waybill;
            outcome.wrong = !ret.text.empty() && !outcome.read;
            const Json::Value info = parse(ret.info);
            for (const char* key : {"ssd", "db", "zxing", "zbar", "waybill", "total"}) {
                if (info.isMember(key)) outcome.times[key] = as_ms(info[key]);
            }
            // A wrong text has its own column, so a lost stage is sought just where nothing came
            // back. An engine failure goes first, as its results cannot name a stage. The parsed
            // JSON is a temporary that lives until the call returns, which keeps the box reference
            // valid.
            if (!outcome.read && !outcome.wrong) {
                outcome.lost = ret.code != 0
                                   ? "failed: " + ret.message
                                   : probe.lost_stage(input.image, parse(ret.result)["bill_bbox"],
                                                      ret.unreadable);
            }
            outcome.baseline_read = baseline_reads(input.image, photo.waybill);
            if (list) {
                std::cout << photo.path.string() << "\t" << (outcome.read ? "read" : "-") << "\t"
                          << ret.text << "\t" << outcome.lost << "\t" << outcome.times["total"]
                          << " ms\tbaseline " << (outcome.baseline_read ? "read" : "-") << "\n";
            }
            outcomes.push_back(outcome);
        }
    }

    const int total = (int)outcomes.size();
    int read = 0, wrong = 0, baseline = 0, only_baseline = 0, only_pipeline = 0;
    // Keyed by the full reason, so engine failures with different messages get separate rows.
    std::map<std::string, int> lost;
    std::map<std::string, std::vector<double>> times;
    for (const Outcome& outcome : outcomes) {
        read += outcome.read;
        wrong += outcome.wrong;
        baseline += outcome.baseline_read;
        // Photos that the pipeline misread count here too, not just those where it returned
        // nothing. If the baseline reads 40 photos and the pipeline reads 38 of these, this is 2.
        only_baseline += outcome.baseline_read && !outcome.read;
        only_pipeline += outcome.read && !outcome.baseline_read;
        if (!outcome.lost.empty()) ++lost[outcome.lost];
        for (const auto& [key, ms] : outcome.times) times[key].push_back(ms);
    }
    std::cout
        << "\n| photos | read | wrong text | zxing-cpp alone | read only by zxing-cpp alone | "
           "read only by the pipeline |\n|---|---|---|---|---|---|\n"
        << "| " << total << " | " << read << " (" << percent(read, total) << ") | " << wrong
        << " | " << baseline << " (" << percent(baseline, total) << ") | " << only_baseline << " | "
        << only_pipeline << " |\n\n| stage | median ms | 95th percentile ms |\n"
        << "|---|---|---|\n";
    // A fixed list keeps the rows in this order, where the map would sort them by name. Keys
    // without any times get no row.
    for (const char* key : {"ssd", "db", "zxing", "zbar", "waybill", "total"}) {
        if (!times.count(key)) continue;
        std::cout << "| " << key << " | " << format_ms(percentile(times[key], 0.5)) << " | "
                  << format_ms(percentile(times[key], 0.95)) << " |\n";
    }
    if (!lost.empty()) {
        std::cout << "\n| lost at | photos |\n|---|---|\n";
        for (const auto& [stage, count] : lost)
            std::cout << "| " << stage << " | " << count << " |\n";
    }
    // Status 0 needs each photo read and no wrong text; a single unread or unloadable photo gives
    // 1.
    return wrong == 0 && read == total ? 0 : 1;
}
