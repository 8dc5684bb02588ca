// The command-line host: one JSON line per photo whatever happens to it, an exit status that says
// whether all were read, and messages that say what went wrong.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include <opencv2/imgcodecs.hpp>

#include "e2e_support.h"
#include "lorvane_barcode_recognition.h"
#include "lorvane_model_set.h"
#include "lorvane_version.h"
#include "photo_file.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with the macros above. Clang is asked through __has_feature, in a
// nested #if because a preprocessor without that operator could not parse the call.
#define LORVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LORVANE_SANITIZED 1
#endif
#endif

namespace {

using namespace lorvane_e2e;

// A finished run as raw text. The status is -1 when the shell could not be started or did not exit
// normally.
struct HostOutput {
    int status;
    std::string out, errors;  // standard output and standard error
};

// Single quotes keep spaces and dollar signs literal in the shell. The text is not escaped, so it
// must hold no single quote itself.
std::string shell_quoted(const std::string& text) {
    return "'" + text + "'";
}

// Runs `host` (the build's by default) with `arguments`; `prefix` goes before the command (limits,
// another user). A host that hangs is stopped after two minutes (status 124).
HostOutput run_raw(const std::string& arguments, const std::string& prefix = "",
                   const std::string& host = LORVANE_HOST) {
    // Process id and test name keep parallel runs apart. Several runs within one test reuse the
    // name, which works because each run removes the file before it returns.
    const fs::path errors = fs::path(testing::TempDir()) /
                            ("lorvane_host_stderr_" + std::to_string(::getpid()) + "_" +
                             testing::UnitTest::GetInstance()->current_test_info()->name());
    // With a "ulimit ...;" prefix the shell limits itself, and timeout and the host inherit that
    // limit. With a setpriv prefix the shell opens the error file before the user changes, so the
    // other user needs no right to write there.
    const std::string command = prefix + " timeout 120 " + shell_quoted(host) + " " + arguments +
                                " 2>" + shell_quoted(errors.string());
    HostOutput run{-1, {}, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> buffer;
    // Reads to the end of the output before pclose, so a host that prints more than the pipe holds
    // is not left blocked. Standard error goes to a file and cannot fill up unread meanwhile.
    for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        run.out.append(buffer.data(), n);
    const int status = pclose(pipe);
    // WEXITSTATUS means something only after a normal exit, hence the test before it.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.errors = read_file(errors.string());
    fs::remove(errors);
    return run;
}

struct HostRun {
    int status;
    std::vector<Json::Value> lines;  // one per photo
    std::string errors;
};

// Hands every line of standard output to the JSON parser, so options that print plain text, such
// as --help, go through run_raw instead.
HostRun run_host(const std::string& arguments, const std::string& prefix = "",
                 const std::string& host = LORVANE_HOST) {
    const HostOutput output = run_raw(arguments, prefix, host);
    HostRun run{output.status, {}, output.errors};
    std::istringstream stream(output.out);
    // getline drops the newline and adds no empty entry after the last one, so the number of lines
    // equals the number of results printed; no output gives an empty vector.
    for (std::string line; std::getline(stream, line);) run.lines.push_back(parse(line));
    return run;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Gives each test its own folder with one photo that reads and one that loads but shows no label.
// Tests add their damaged files and model copies inside it, so one removal cleans up everything.
class Host : public testing::Test {
public:
    void SetUp() override {
        // The process id keeps two builds tested at once on one machine out of each other's way.
        folder = fs::path(testing::TempDir()) /
                 ("lorvane_host_" + std::to_string(::getpid()) + "_" +
                  std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A process id can come round again, so a folder left by an earlier run is emptied first.
        fs::remove_all(folder);
        fs::create_directories(folder);
        readable = (folder / "label.png").string();
        blank = (folder / "blank.jpg").string();
        cv::imwrite(readable, label_photo("1Z999AA10123456784", Background::plain));
        // An even light grey: the file decodes, but there is nothing to find, which gives the
        // status "none" rather than "unloadable".
        cv::imwrite(blank, cv::Mat(300, 400, CV_8UC3, cv::Scalar(240, 240, 240)));
        // Ends with a space so that tests can append the photos or further options directly.
        models = "--models " + shell_quoted(LORVANE_TEST_MODELS_DIR) + " ";
    }
    void TearDown() override {
        std::error_code ignored;
        // Removing a file needs write permission on its folder, not on the file, so restoring the
        // folder is enough even for a photo without any permissions. The error_code overloads keep
        // a failed cleanup from throwing.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(folder, ignored);
    }

    // A copy of the test model set, to damage.
    fs::path copy_models() {
        // The copy has a fixed place, and copy_file refuses to overwrite. A test that needs a
        // second copy must remove the first.
        const fs::path copy = folder / "models";
        fs::create_directories(copy);
        for (const std::string& file : model_files())
            fs::copy_file(file, copy / fs::path(file).filename());
        return copy;
    }

    // The test's scratch folder; the paths below are unquoted, while models is a finished piece of
    // command line.
    fs::path folder;
    std::string readable, blank, models;
};

TEST_F(Host, PrintsOneLinePerPhotoAndExitsZeroWhenAllAreRead) {
    // The same photo twice must give two lines: repeated arguments are not merged.
    const HostRun run = run_host(models + "--threads 2 '" + readable + "' '" + readable + "'");
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.lines.size(), 2u);
    for (const Json::Value& line : run.lines) {
        EXPECT_EQ(line["status"].asString(), "read");
        EXPECT_EQ(line["text"].asString(), "1Z999AA10123456784");
        EXPECT_EQ(line["code"].asInt(), 0);
        EXPECT_EQ(line["message"].asString(), "Success.");
        EXPECT_TRUE(line["info"].isMember("total"));
        EXPECT_EQ(line["result"]["bill_bbox"].size(), 4u);
        EXPECT_EQ(line["photo"].asString(), readable);
    }
}

TEST_F(Host, ReportsPhotosNotReadAndExitsOne) {
    const std::string missing = (folder / "missing.jpg").string();
    // The three photos have three different outcomes, and the checks by index below also fix that
    // lines come in argument order.
    const HostRun run = run_host(models + "'" + readable + "' '" + blank + "' '" + missing + "'");
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[0]["status"].asString(), "read");
    EXPECT_EQ(run.lines[1]["status"].asString(), "none");
    EXPECT_EQ(run.lines[1]["text"].asString(), "");
    EXPECT_EQ(run.lines[2]["status"].asString(), "unloadable");
}

TEST_F(Host, UsageAndModelErrorsExitTwo) {
    // Only the model option is given here, so the failure comes from the empty photo list.
    EXPECT_EQ(run_host(models).status, 2);  // no photo
    EXPECT_EQ(run_host(models + "--threads 0 '" + readable + "'").status, 2);
    EXPECT_EQ(run_host(models + "--bogus '" + readable + "'").status, 2);
    // The folder exists and holds the two photos but no model files, so this is the model error
    // among the usage errors.
    EXPECT_EQ(run_host("--models '" + folder.string() + "' '" + readable + "'").status, 2);
}

TEST_F(Host, ExplainsItselfWithHelpAndVersion) {
    for (const char* option : {"--help", "-h"}) {
        const HostOutput help = run_raw(option);
        EXPECT_EQ(help.status, 0) << option;
        for (const char* part :
             {"usage: lorvane_read", "--models DIR", "--threads N", "--version", "Exit status"})
            EXPECT_TRUE(contains(help.out, part)) << part << " not in:\n" << help.out;
    }
    const HostOutput version = run_raw("--version");
    EXPECT_EQ(version.status, 0);
    // Compared as a whole, so any extra output or a missing final newline fails the test.
    EXPECT_EQ(version.out, std::string("lorvane_read ") + LORVANE_VERSION + "\n");
}

// A PNG file whose header claims `width` x `height` pixels; the pixels are not needed, since the
// decoder refuses the size from the header.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
    // Most significant byte first, as PNG stores its integers: 30000 is 0x7530 and becomes 00 00
    // 75 30.
    const auto be32 = [](std::uint32_t value) {
        std::string bytes(4, '\0');
        for (int i = 0; i < 4; ++i) bytes[i] = (char)(value >> (24 - 8 * i));
        return bytes;
    };
    // The length field counts the data alone, while the checksum covers type and data.
    const auto chunk = [&](const std::string& type, const std::string& data) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char byte : type + data) {
            crc ^= byte;
            // One bit per step. The subtraction makes a mask of all ones when the lowest bit is
            // set and zero otherwise, so the polynomial is applied without a branch. The register
            // starts as all ones and is inverted at the end.
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return be32((std::uint32_t)data.size()) + type + data + be32(~crc);
    };
    // The explicit lengths matter where a literal holds zero bytes: without them std::string would
    // stop at the first one and the chunk would be too short.
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5)) +
           chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

// Root reads any file: the unreadable photo is then checked as the user nobody, where nobody can
// reach the host and the models (a build inside a private folder is out of its reach).
std::string unprivileged_prefix() {
    // An empty result means "run as the current user", both when that user is not root and when
    // switching is impossible. can_make_unreadable tells the two apart.
    if (::geteuid() != 0) return "";
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) return "";
    const std::string prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    // Both checks run as the other user. For a directory, test -x asks for the right to enter it.
    const std::string reachable = prefix + " test -x " + shell_quoted(LORVANE_HOST) + " && " +
                                  prefix + " test -x " + shell_quoted(LORVANE_TEST_MODELS_DIR);
    if (std::system(reachable.c_str()) != 0) return "";
    return prefix;
}

// An ordinary user is stopped by the file mode alone; root is not, and needs a working prefix.
bool can_make_unreadable() {
    return ::geteuid() != 0 || !unprivileged_prefix().empty();
}

TEST_F(Host, EachBadPhotoGetsItsOwnLineAndLaterPhotosAreStillRead) {
    // One kind of bad photo: how to create it at a given path and what the host must say about it.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // absent: no file at all
        const char* message;                        // the start of the line's message
    };
    const Case cases[] = {
        {"missing.jpg", nullptr, "no such file"},
        {"unreadable.png",
         [&](const fs::path& path) {
             // A copy of the good photo, so that its permissions are the one thing that can stop
             // it from being read.
             fs::copy_file(readable, path);
             fs::permissions(path, fs::perms::none);
         },
         "no permission to read the file"},
        {"notes.jpg", [](const fs::path& path) { write_file(path, "shopping list\n"); },
         "not an image, or in a format that cannot be decoded"},
        {"empty.jpg", [](const fs::path& path) { write_file(path, ""); },
         "not an image (the file is empty)"},
        {"a_folder.jpg", [](const fs::path& path) { fs::create_directory(path); },
         "not a regular file (a folder)"},
        // Opening a FIFO for reading waits for a writer.
        {"fifo.jpg", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
         "not a regular file (a FIFO)"},
        // Over OpenCV's pixel limit: the decoder throws rather than returning nothing.
        {"huge.png", [](const fs::path& path) { write_file(path, png_claiming(30000, 40000)); },
         "the image is larger than the decoder allows"},
    };
    // Good photos surround every bad one: good, bad 1, good, bad 2, good. A failure that spoils
    // the next photo therefore shows up right after its cause.
    std::string arguments = models + shell_quoted(readable);
    std::vector<const Case*> used;
    for (const Case& c : cases) {
        if (std::string(c.name) == "unreadable.png" && !can_make_unreadable()) continue;
        const fs::path path = folder / c.name;
        if (c.make) c.make(path);
        arguments += " " + shell_quoted(path.string()) + " " + shell_quoted(readable);
        // Records the cases really passed, in argument order, so that a skipped one does not shift
        // the indexes below. The pointers stay valid because the array outlives the vector.
        used.push_back(&c);
    }
    const HostRun run = run_host(arguments, unprivileged_prefix());
    // 124 is the status timeout gives when it had to stop the host, as would happen if opening the
    // FIFO waited for a writer.
    ASSERT_NE(run.status, 124) << "the host hung";
    EXPECT_EQ(run.status, 1) << run.errors;
    ASSERT_EQ(run.lines.size(), 1 + 2 * used.size()) << run.errors;
    std::set<std::string> messages;
    for (std::size_t i = 0; i < used.size(); ++i) {
        const Json::Value& bad = run.lines[1 + 2 * i];
        const Json::Value& after = run.lines[2 + 2 * i];
        EXPECT_EQ(bad["photo"].asString(), (folder / used[i]->name).string());
        EXPECT_EQ(bad["status"].asString(), "unloadable") << used[i]->name;
        // rfind with start position 0 can match only at the beginning, so this is a prefix test;
        // the rest of the message stays free.
        EXPECT_EQ(bad["message"].asString().rfind(used[i]->message, 0), 0u)
            << used[i]->name << ": " << bad["message"].asString();
        // A set drops duplicates, so its size equals the number of cases only if all the messages
        // differ.
        messages.insert(bad["message"].asString());
        EXPECT_EQ(after["status"].asString(), "read") << "after " << used[i]->name;
    }
    EXPECT_EQ(messages.size(), used.size()) << "two kinds of bad photo share a message";
    // The host's messages replace OpenCV's own warning lines.
    EXPECT_FALSE(contains(run.errors, "WARN")) << run.errors;
    EXPECT_FALSE(contains(run.errors, "imread")) << run.errors;
}

TEST_F(Host, SaysWhichModelFolderItUses) {
    // The choice is looked for on standard error, which leaves standard output to the JSON lines.
    const HostRun given = run_host(models + shell_quoted(readable));
    EXPECT_TRUE(contains(given.errors, std::string("models: ") + LORVANE_TEST_MODELS_DIR))
        << given.errors;
    // Without --models the build tree's host takes the project's models, never the test models.
    const HostRun by_default = run_host(shell_quoted(blank));
    EXPECT_TRUE(contains(by_default.errors, std::string("models: ") + LORVANE_PROJECT_MODELS_DIR))
        << by_default.errors;
    // Checked as well as the line above, so that a host naming both folders would fail.
    EXPECT_FALSE(contains(by_default.errors, LORVANE_TEST_MODELS_DIR)) << by_default.errors;
}

TEST_F(Host, InstalledHostFindsTheModelsInstalledBesideIt) {
    // The layout of an installed prefix: bin/ and share/lorvane_barcode/models/.
    const fs::path prefix = folder / "prefix";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share" / "lorvane_barcode");
    fs::copy_file(LORVANE_HOST, prefix / "bin" / "lorvane_read");
    // Without the recursive option fs::copy takes the files directly inside the folder and no
    // subfolders, and creates the target itself.
    fs::copy(LORVANE_TEST_MODELS_DIR, prefix / "share" / "lorvane_barcode" / "models");
    // No --models here: the models have to be found from where the copied program lies.
    const HostRun run =
        run_host(shell_quoted(readable), "", (prefix / "bin" / "lorvane_read").string());
    EXPECT_EQ(run.status, 0) << run.errors;
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0]["text"].asString(), "1Z999AA10123456784");
    EXPECT_TRUE(contains(run.errors,
                         "models: " + (prefix / "share" / "lorvane_barcode" / "models").string()))
        << run.errors;
}

TEST_F(Host, NamesEachMissingModelFile) {
    const fs::path copy = copy_models();
    // One file from each of two pairs, so a host that stops at the first missing file fails the
    // test.
    fs::remove(copy / "segmentation.json");
    fs::remove(copy / "classifier.onnx");
    const HostRun run =
        run_host("--models " + shell_quoted(copy.string()) + " " + shell_quoted(readable));
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.lines.empty());
    for (const char* name : {"segmentation.json", "classifier.onnx"}) {
        EXPECT_TRUE(contains(run.errors, "missing model file " + (copy / name).string()))
            << run.errors;
    }
    // A file that is present must not be listed among the missing ones.
    EXPECT_FALSE(contains(run.errors, "detector.onnx")) << run.errors;
}

TEST_F(Host, NamesARefusedModelPairWithTheEnginesReason) {
    // Each entry damages one pair and leaves the other two whole, so the pair named in the error
    // can be checked. The kinds differ too: wrong content, a network cut in half, and unfinished
    // JSON.
    const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
        {"detector", [](const fs::path& d) { write_file(d / "detector.onnx", "not a network"); }},
        {"segmentation",
         [](const fs::path& d) {
             const std::string bytes = read_file((d / "segmentation.onnx").string());
             write_file(d / "segmentation.onnx", bytes.substr(0, bytes.size() / 2));
         }},
        {"classifier",
         [](const fs::path& d) { write_file(d / "classifier.json", "{\"format\":"); }},
    };
    for (const auto& [pair, damage] : cases) {
        // Starts from an intact set each time; otherwise the damage of the previous round would
        // still be there, and copy_models would fail on existing files.
        fs::remove_all(folder / "models");
        const fs::path copy = copy_models();
        damage(copy);
        // The library's own reason, to find in the host's message.
        CLorvane_barcode_recognition engine;
        model_init_ret ret;
        ASSERT_EQ(engine.init(model_files(copy), 1, ret), 1) << pair;
        const std::string failure = engine.init_failure();
        // The engine's text has the form "pair: reason". The check must come first, because the
        // next line cuts by length: for "detector" it drops 8 + 2 characters.
        ASSERT_EQ(failure.rfind(std::string(pair) + ": ", 0), 0u) << failure;
        const std::string reason = failure.substr(std::string(pair).size() + 2);

        // The host gets the same damaged folder, so the engine's reason must appear in its error
        // output, whatever words surround it.
        const HostRun run =
            run_host("--models " + shell_quoted(copy.string()) + " " + shell_quoted(readable));
        EXPECT_EQ(run.status, 2) << pair;
        EXPECT_TRUE(run.lines.empty()) << pair;
        EXPECT_TRUE(contains(run.errors, std::string("the ") + pair + " model pair")) << run.errors;
        EXPECT_TRUE(contains(run.errors, reason)) << reason << " not in " << run.errors;
    }
}

TEST_F(Host, ModelFilesTooLargeForMemoryAreNamed) {
#if defined(LORVANE_SANITIZED)
    GTEST_SKIP() << "the sanitizers' allocators end the process instead of throwing bad_alloc";
#else
    const fs::path copy = copy_models();
    // Sparse: 8 GiB that take no disk, against an address-space limit of 2 GiB.
    fs::resize_file(copy / "segmentation.onnx", std::uintmax_t(8) << 30);
    // ulimit -v counts in KiB, so 2097152 is 2 GiB. The limit is set in the shell started for this
    // run and does not touch the test process.
    const HostRun run =
        run_host("--models " + shell_quoted(copy.string()) + " " + shell_quoted(readable),
                 "ulimit -v 2097152;");
    EXPECT_EQ(run.status, 2) << run.errors;
    EXPECT_TRUE(run.lines.empty());
    EXPECT_TRUE(contains(run.errors, "too large to load")) << run.errors;
    EXPECT_TRUE(contains(run.errors, (copy / "segmentation.onnx").string())) << run.errors;
#endif
}

TEST_F(Host, PhotoTooLargeForMemoryGetsItsLineAndTheBatchGoesOn) {
#if defined(LORVANE_SANITIZED)
    GTEST_SKIP() << "the sanitizers' allocators end the process instead of failing the allocation";
#else
    // Under OpenCV's pixel limit, but 1.9 GB of pixels against an address-space limit of 1.5 GB.
    const fs::path huge = folder / "huge.png";
    // 25000 x 25000 is 625 million pixels, below the default limit of 2^30, and at three bytes
    // each needs 1,875,000,000 bytes. The limit of 1500000 KiB is 1,536,000,000 bytes.
    write_file(huge, png_claiming(25000, 25000));
    const HostRun run = run_host(
        models + shell_quoted(huge.string()) + " " + shell_quoted(readable), "ulimit -v 1500000;");
    EXPECT_EQ(run.status, 1) << run.errors;
    ASSERT_EQ(run.lines.size(), 2u) << run.errors;
    EXPECT_EQ(run.lines[0]["status"].asString(), "unloadable");
    EXPECT_EQ(run.lines[0]["message"].asString().rfind("not enough memory to load the image", 0),
              0u)
        << run.lines[0]["message"].asString();
    // The failed allocation must leave the process able to go on under the same limit.
    EXPECT_EQ(run.lines[1]["status"].asString(), "read");
#endif
}

// ---------------------------------------------------------------------------------------------
// Loading photos: the same pixels as cv::imread, turned without turning the whole photo twice.

// A JPEG of `image` with an Exif block that holds `entries` (tag, type, count, value) in its first
// directory, inserted at `at` (2: right after the start marker, before the JFIF block).
std::string jpeg_with_exif(const cv::Mat& image, bool big_endian,
                           const std::vector<std::array<std::uint32_t, 4>>& entries,
                           std::size_t at = 2, std::uint32_t directory_offset = 8) {
    std::vector<uchar> encoded;
    cv::imencode(".jpg", image, encoded, {cv::IMWRITE_JPEG_QUALITY, 95});
    std::string jpeg(encoded.begin(), encoded.end());
    // Appends the low bytes of a value in the chosen order: 0x0112 in two bytes becomes 01 12 for
    // big-endian and 12 01 for little-endian.
    const auto put = [&](std::string& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            const int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
            out.push_back((char)((value >> shift) & 0xFF));
        }
    };
    std::string tiff = big_endian ? "MM" : "II";
    put(tiff, 42, 2);
    // Counted from the start of the TIFF header, which is 8 bytes long. The directory is written
    // right behind the header in any case, so another offset makes a header that points elsewhere.
    put(tiff, directory_offset, 4);
    put(tiff, (std::uint32_t)entries.size(), 2);
    for (const auto& [tag, type, count, value] : entries) {
        put(tiff, tag, 2);
        put(tiff, type, 2);
        put(tiff, count, 4);
        // In big-endian order a four-byte 6 would be 00 00 00 06, and a reader taking the first
        // two bytes as the SHORT would get 0.
        if (type == 3) {  // a SHORT sits in the first two bytes of the value field
            put(tiff, value, 2);
            put(tiff, 0, 2);
        } else {
            put(tiff, value, 4);
        }
    }
    put(tiff, 0, 4);  // no next directory
    // The length 6 keeps the two zero bytes that end the Exif signature.
    const std::string body = std::string("Exif\0\0", 6) + tiff;
    std::string segment = "\xFF\xE1";
    // The segment length is big-endian whatever the TIFF order, and counts its own two bytes but
    // not the marker. One entry gives 8 + 2 + 12 + 4 = 26 bytes of TIFF, a body of 32 and a length
    // of 34.
    segment.push_back((char)((body.size() + 2) >> 8));
    segment.push_back((char)((body.size() + 2) & 0xFF));
    jpeg.insert(at, segment + body);
    return jpeg;
}

cv::Mat noise_image(int rows, int cols) {
    cv::Mat image(rows, cols, CV_8UC3);
    // Resetting the generator on each call makes the same size give the same pixels, whatever ran
    // before. Noise lets a misplaced pixel show up in the comparison.
    cv::theRNG().state = 11;
    // The upper bound is exclusive, so 256 lets the value 255 occur.
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
    return image;
}

// Takes cv::imread as the reference: the host's loader must deliver the same size and the same
// pixels for the same file.
class PhotoLoading : public Host {
public:
    // Loads `bytes` as a file through the host's loader and through cv::imread.
    void expect_as_imread(const std::string& bytes, const std::string& what) {
        const fs::path path = folder / "photo.jpg";
        write_file(path, bytes);
        const lorvane_read::LoadedPhoto photo = lorvane_read::load_photo(path.string(), buffer);
        const cv::Mat expected = cv::imread(path.string(), cv::IMREAD_COLOR);
        ASSERT_TRUE(photo.failure.empty()) << what << ": " << photo.failure;
        // Must stop here on a difference, because cv::norm throws when the sizes do not match.
        ASSERT_EQ(photo.image.size(), expected.size()) << what;
        // The infinity norm is the largest difference in any channel of any pixel, so 0 means
        // identical images.
        EXPECT_EQ(cv::norm(photo.image, expected, cv::NORM_INF), 0) << what;
    }

    std::vector<std::uint8_t> buffer;  // kept between photos, as the host keeps it
};

TEST_F(PhotoLoading, TurnsEveryExifOrientationAsImreadDoes) {
    // Not square, and larger than one tile of the turning loop, with a ragged last tile.
    const cv::Mat image = noise_image(150, 203);
    for (bool big_endian : {false, true}) {
        // Orientations 5 to 8 swap width and height, which the unequal sides of the image make
        // visible in the size check.
        for (std::uint32_t orientation = 1; orientation <= 8; ++orientation) {
            const std::string what = std::string(big_endian ? "MM" : "II") + " orientation " +
                                     std::to_string(orientation);
            expect_as_imread(jpeg_with_exif(image, big_endian, {{0x0112, 3, 1, orientation}}),
                             what);
            // After the JFIF block, and behind another tag.
            expect_as_imread(
                jpeg_with_exif(image, big_endian,
                               {{0x010F, 2, 4, 0x00414141}, {0x0112, 3, 1, orientation}}, 20),
                what + " after JFIF");
        }
    }
}

TEST_F(PhotoLoading, DamagedExifIsReadAsImreadReadsIt) {
    const cv::Mat image = noise_image(40, 70);
    // In each case cv::imread decides what the right result is; no orientation is written down
    // here.
    const std::pair<const char*, std::string> cases[] = {
        {"orientation out of range", jpeg_with_exif(image, false, {{0x0112, 3, 1, 9}})},
        {"directory past the block", jpeg_with_exif(image, false, {{0x0112, 3, 1, 6}}, 2, 4000)},
        {"directory count past the block",
         [&] {
             std::string bytes = jpeg_with_exif(image, true, {{0x0112, 3, 1, 6}});
             // 2 bytes of start marker, 4 of segment marker and length, 6 of signature and 8 of
             // TIFF header lead to the count. In big-endian order its first byte is the high one,
             // so 1 becomes 0x7F01, or 32513 entries in a block that holds one.
             bytes[2 + 4 + 6 + 8] = '\x7F';  // the entry count's high byte
             return bytes;
         }()},
        {"no orientation tag", jpeg_with_exif(image, true, {{0x010F, 2, 4, 0x00414141}})},
    };
    for (const auto& [what, bytes] : cases) expect_as_imread(bytes, what);

    // Every cut of a photo's headers gives some orientation and reads nothing past the cut.
    const std::string whole = jpeg_with_exif(image, true, {{0x0112, 3, 1, 6}}, 20);
    // Shows that the uncut headers do give 6, so the loop below cuts through data that is really
    // parsed.
    EXPECT_EQ(lorvane_read::jpeg_orientation((const std::uint8_t*)whole.data(), whole.size()), 6);
    // The Exif segment starts at 20 and is 36 bytes long, so it ends at 56; the sizes up to 119
    // cover every cut inside it, and size 0 covers empty input.
    for (std::size_t size = 0; size < 120; ++size) {
        // A separate vector of exactly this size, so that a read past the cut leaves the
        // allocation and AddressSanitizer can report it. Inside the whole string it would go
        // unnoticed.
        const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + size);
        const int orientation = lorvane_read::jpeg_orientation(cut.data(), cut.size());
        EXPECT_TRUE(orientation >= 1 && orientation <= 8) << size;
    }
}

TEST_F(PhotoLoading, RealLabelPhotosAsImreadReadsThem) {
    const fs::path labels = fs::path(LORVANE_SHARED_DIR) / "testdata" / "labels";
    if (!fs::is_directory(labels)) GTEST_SKIP() << "no sample photos in " << labels;
    int photos = 0;
    for (const auto& entry : fs::directory_iterator(labels)) {
        // The comparison is case-sensitive: files ending in .jpg are passed over.
        if (entry.path().extension() != ".JPG") continue;
        ++photos;
        const lorvane_read::LoadedPhoto photo =
            lorvane_read::load_photo(entry.path().string(), buffer);
        const cv::Mat expected = cv::imread(entry.path().string(), cv::IMREAD_COLOR);
        ASSERT_TRUE(photo.failure.empty()) << entry.path() << ": " << photo.failure;
        ASSERT_EQ(photo.image.size(), expected.size()) << entry.path();
        EXPECT_EQ(cv::norm(photo.image, expected, cv::NORM_INF), 0) << entry.path();
    }
    // A folder that exists but holds no matching photo fails here instead of passing without a
    // single comparison.
    EXPECT_GT(photos, 0);
}

}  // namespace
