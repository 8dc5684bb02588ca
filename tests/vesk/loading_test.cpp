/*
 * Loads model pairs, each a network's bytes plus a JSON manifest, and checks that a bad pair gives
 * no engine but a code and a text naming the problem. The table cases start from a good classifier
 * pair and spoil one thing each. The manifest carries the network's SHA-256 digest, so a case
 * aimed at a check behind the digest has to build a new manifest for its bytes. The last tests
 * feed cut, random and altered bytes past the digest in the same way.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "test_support.h"

namespace {

using vesk_test::load;
using vesk_test::load_model;
using vesk_test::manifest_for;
using vesk_test::model_file;

TEST(LoadingTest, LoadsEachGeneratedPair) {
    for (const char* stem : {"detector", "segmentation", "classifier"}) {
        const vesk_test::Loaded loaded = load_model(stem);
        EXPECT_TRUE(loaded.engine) << stem << ": " << loaded.error;
        EXPECT_EQ(loaded.code, vesk::Code::kSuccess) << stem;
        // Success must leave the error text empty, so that a caller can print it without checking
        // the code.
        EXPECT_EQ(loaded.error, "") << stem;
    }
}

// One way to spoil a good pair, with the code and text that must come back.
struct RefusalCase {
    const char* name;
    // Builds the pair's network and manifest bytes from the classifier's network.
    std::function<void(const std::string& network, std::string& bytes, std::string& manifest)> make;
    vesk::Code code;
    const char* text;
    bool whole_text = true;  // false: `text` is the start of the error text
};

class PairRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(PairRefusalTest, GivesNoEngineAndSaysWhatIsWrong) {
    const std::string network = model_file("classifier.onnx");
    // Both parts start out valid, so a case needs to touch only what it spoils. The untouched
    // network is passed separately for cases that derive a new manifest or digest from it.
    std::string bytes = network;
    std::string manifest = manifest_for(network, {1, 32, 15, 15}, {"out"});
    GetParam().make(network, bytes, manifest);
    const vesk_test::Loaded loaded = load(bytes, manifest);
    EXPECT_FALSE(loaded.engine);
    EXPECT_EQ(loaded.code, GetParam().code);
    if (GetParam().whole_text) {
        EXPECT_EQ(loaded.error, GetParam().text);
    } else {
        // For these cases the text goes on with the reader's own message, so only its start is
        // compared; searching back from position 0 matches nowhere else.
        EXPECT_EQ(loaded.error.rfind(GetParam().text, 0), 0u) << loaded.error;
    }
}

// Replaces the first occurrence. If `from` is absent, find() gives npos and replace() throws, so a
// case whose pattern no longer occurs in the manifest fails loudly instead of testing an unspoiled
// pair.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// The rows show which check comes first: a flipped bit in the network is reported as a digest
// mismatch, not as an unreadable network. The unfinished manifest {"format": is 10 characters
// long, so its error is at column 11, the end of the text.
const RefusalCase kRefusals[] = {
    {"EmptyManifest", [](const auto&, auto&, auto& manifest) { manifest.clear(); },
     vesk::Code::kInvalidManifest, "model pair: manifest file is empty"},
    {"ManifestNotJson", [](const auto&, auto&, auto& manifest) { manifest = "{\"format\":"; },
     vesk::Code::kInvalidManifest, "model pair: manifest is not valid JSON (* Line 1, Column 11)"},
    {"ManifestIsNetwork", [](const auto& network, auto&, auto& manifest) { manifest = network; },
     vesk::Code::kInvalidManifest, "model pair: manifest is not valid JSON (* Line 1, Column 1)"},
    {"ManifestNotObject", [](const auto&, auto&, auto& manifest) { manifest = "[1,2]"; },
     vesk::Code::kInvalidManifest, "model pair: manifest is not a JSON object"},
    {"WrongFormat",
     [](const auto&, auto&, auto& manifest) { manifest = replaced(manifest, "onnx", "tflite"); },
     vesk::Code::kInvalidManifest, "model pair: manifest format is not \"onnx\""},
    {"UpperCaseDigest",
     [](const auto& network, auto&, auto& manifest) {
         // The digest is the right one for this network, so its upper-case letters are all there
         // is to refuse.
         std::string digest = vesk::sha256_hex(network);
         // The cast is needed because toupper() is undefined for negative values, which a plain
         // char can hold.
         for (char& c : digest) c = char(std::toupper(static_cast<unsigned char>(c)));
         manifest = replaced(manifest, vesk::sha256_hex(network), digest);
     },
     vesk::Code::kInvalidManifest,
     "model pair: manifest \"sha256\" is not 64 lower-case hex digits"},
    {"NoInputName",
     [](const auto&, auto&, auto& manifest) {
         // Takes the comma along with the name, so that the manifest stays valid JSON and the
         // missing name is what gets reported.
         manifest = replaced(manifest, "\"name\":\"input\",", "");
     },
     vesk::Code::kInvalidManifest, "model pair: manifest \"input\" has no \"name\""},
    {"NegativeShape",
     [](const auto&, auto&, auto& manifest) { manifest = replaced(manifest, "[1,32", "[1,-32"); },
     vesk::Code::kInvalidManifest,
     "model pair: manifest \"input\" \"shape\" is not a list of positive integers"},
    {"NoOutputs",
     [](const auto&, auto&, auto& manifest) { manifest = replaced(manifest, "[\"out\"]", "[]"); },
     vesk::Code::kInvalidManifest, "model pair: manifest \"outputs\" is not a list of names"},
    {"EmptyNetwork",
     [](const auto&, auto& bytes, auto& manifest) {
         bytes.clear();
         // A manifest for the empty bytes, so that the emptiness is reported and not a wrong
         // digest.
         manifest = manifest_for(bytes, {1, 32, 15, 15}, {"out"});
     },
     vesk::Code::kInvalidNetwork, "model pair: network file is empty"},
    // A host that hands over the files of two pairs crosswise.
    {"ManifestOfAnotherNetwork",
     [](const auto&, auto&, auto& manifest) { manifest = model_file("detector.json"); },
     vesk::Code::kPairMismatch, "model pair: manifest does not match its network (sha256)"},
    {"NetworkChangedAfterManifest",
     [](const auto&, auto& bytes, auto&) { bytes[bytes.size() / 2] ^= 1; },
     vesk::Code::kPairMismatch, "model pair: manifest does not match its network (sha256)"},
    {"TruncatedNetwork",
     [](const auto&, auto& bytes, auto& manifest) {
         bytes.resize(bytes.size() / 2);
         // The digest is made to match the cut bytes, which lets them through to the network
         // reader.
         manifest = manifest_for(bytes, {1, 32, 15, 15}, {"out"});
     },
     vesk::Code::kInvalidNetwork, "model pair: network could not be read: ", false},
    {"OutputTheNetworkLacks",
     [](const auto& network, auto&, auto& manifest) {
         // The digest still fits, so the check of output names against the network is reached.
         manifest = manifest_for(network, {1, 32, 15, 15}, {"out", "logits"});
     },
     vesk::Code::kPairMismatch,
     "model pair: manifest names output \"logits\" that the network lacks"},
    {"InputTheNetworkLacks",
     [](const auto& network, auto&, auto& manifest) {
         // The fourth argument sets the input's name in the manifest; the network's own input is
         // called "input".
         manifest = manifest_for(network, {1, 32, 15, 15}, {"out"}, "image");
     },
     vesk::Code::kPairMismatch,
     "model pair: manifest names input \"image\" that the network lacks"},
};

INSTANTIATE_TEST_SUITE_P(Pairs, PairRefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                             return info.param.name;
                         });

// The first call has no configuration at all and the second lacks the manifest; both give the same
// text.
TEST(LoadingTest, RefusesMissingBytesAndCiphers) {
    vesk::Code code = vesk::Code::kSuccess;
    std::string error;
    EXPECT_FALSE(vesk::VeskFactory::Create(code, error, nullptr));
    EXPECT_EQ(code, vesk::Code::kInvalidConfig);
    EXPECT_EQ(error, "model pair: no model bytes given");

    auto bytes = std::make_shared<std::string>(model_file("classifier.onnx"));
    auto manifest = std::make_shared<std::string>(model_file("classifier.json"));
    EXPECT_FALSE(vesk::VeskFactory::Create(
        code, error, vesk::ModelConfigV2::Create(bytes, nullptr, nullptr, false)));
    EXPECT_EQ(error, "model pair: no model bytes given");

    // The flag and the cipher configuration are tried one at a time: either the flag without a key
    // or a key without the flag is enough for a refusal.
    const char* kCipherText = "model pair: enciphered model files are not supported";
    EXPECT_FALSE(vesk::VeskFactory::Create(
        code, error, vesk::ModelConfigV2::Create(bytes, manifest, nullptr, true)));
    EXPECT_EQ(error, kCipherText);
    auto cipher = std::make_shared<vesk::CipherConfig>();
    cipher->key = "secret";
    EXPECT_FALSE(vesk::VeskFactory::Create(
        code, error, vesk::ModelConfigV2::Create(bytes, manifest, cipher, false)));
    EXPECT_EQ(error, kCipherText);
    // An empty cipher configuration is no cipher.
    EXPECT_TRUE(vesk::VeskFactory::Create(
        code, error,
        vesk::ModelConfigV2::Create(bytes, manifest, std::make_shared<vesk::CipherConfig>(),
                                    false)));
}

// This overload takes no code or error arguments, so a refusal shows only as a null engine. The
// cases are an unknown engine type, an unknown model type, the two files in swapped order, and
// empty files.
TEST(LoadingTest, ModelConfigOverloadLoadsAndRefuses) {
    const std::string bytes = model_file("detector.onnx");
    const std::string manifest = model_file("detector.json");
    EXPECT_TRUE(vesk::VeskFactory::Create(vesk::ModelConfig(
        bytes, manifest, vesk::EngineType::kDefault, vesk::ModelType::kOnnxPair)));
    EXPECT_FALSE(vesk::VeskFactory::Create(vesk::ModelConfig(
        bytes, manifest, static_cast<vesk::EngineType>(1), vesk::ModelType::kOnnxPair)));
    EXPECT_FALSE(vesk::VeskFactory::Create(vesk::ModelConfig(
        bytes, manifest, vesk::EngineType::kDefault, static_cast<vesk::ModelType>(0))));
    EXPECT_FALSE(vesk::VeskFactory::Create(vesk::ModelConfig(
        manifest, bytes, vesk::EngineType::kDefault, vesk::ModelType::kOnnxPair)));
    EXPECT_FALSE(vesk::VeskFactory::Create(
        vesk::ModelConfig("", "", vesk::EngineType::kDefault, vesk::ModelType::kOnnxPair)));
}

// The importer sees damaged bytes only when their digest matches the manifest, so hand it
// such pairs directly: every one must come back as a refusal, never a crash.
void expect_refused_or_loaded_cleanly(const std::string& bytes, const std::string& what) {
    // The manifest is made from the damaged bytes themselves, so their digest matches. Damage need
    // not make a network unreadable, so loading is accepted too; a refusal has to carry both a
    // text and a code.
    const vesk_test::Loaded loaded = load(bytes, manifest_for(bytes, {1, 3, 64, 64}, {"out"}));
    if (!loaded.engine) {
        EXPECT_FALSE(loaded.error.empty()) << what;
        EXPECT_NE(loaded.code, vesk::Code::kSuccess) << what;
    }
}

TEST(LoadingTest, SurvivesEveryTruncationOfANetwork) {
    const std::string network = model_file("segmentation.onnx");
    // Starts at 1, since the empty network has its own case above, and stops one byte short of the
    // whole file.
    for (size_t length = 1; length < network.size(); ++length) {
        expect_refused_or_loaded_cleanly(network.substr(0, length),
                                         "truncated to " + std::to_string(length));
    }
}

TEST(LoadingTest, SurvivesGarbageAndFlippedBytes) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // The distribution is over int because the standard does not define it for character types;
    // each value is narrowed to a byte where it is used.
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t length : {1, 2, 16, 100, 1000, 5000}) {
        std::string garbage(length, '\0');
        for (char& c : garbage) c = char(byte(random));
        expect_refused_or_loaded_cleanly(garbage, "garbage of " + std::to_string(length));
    }
    const std::string network = model_file("segmentation.onnx");
    // Both bounds are included, hence the size less 1.
    std::uniform_int_distribution<size_t> position(0, network.size() - 1);
    for (int round = 0; round < 300; ++round) {
        // Each round damages a fresh copy, so the changes do not pile up.
        std::string damaged = network;
        // Rounds write 1, 2, 3 and 4 bytes in turn. A position can be drawn twice and a byte can
        // be replaced by its own value, so a round may change less than that or nothing.
        for (int flips = 0; flips < 1 + round % 4; ++flips)
            damaged[position(random)] = char(byte(random));
        expect_refused_or_loaded_cleanly(damaged, "round " + std::to_string(round));
    }
}

}  // namespace
