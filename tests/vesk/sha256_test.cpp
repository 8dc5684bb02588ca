/*
 * Checks vesk::sha256_hex against known digests, one generated test per table entry. The messages
 * run from nothing to a million bytes, with lengths on both sides of the points where SHA-256's
 * padding needs another block, and one message holding every byte value. The manifests the other
 * tests generate carry a digest from the same function, so a failure here can explain failures
 * there.
 */
#include <gtest/gtest.h>

#include <string>

#include "sha256.h"

namespace {

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// The message is a std::string because it may contain zero bytes, which would cut a C string
// short.
struct DigestCase {
    const char* name;
    std::string message;
    const char* digest;
};

class Sha256Test : public testing::TestWithParam<DigestCase> {};

// The expected digests are in lower case, so the comparison also fixes the letter case of the
// result.
TEST_P(Sha256Test, MatchesTheKnownDigest) {
    EXPECT_EQ(vesk::sha256_hex(GetParam().message), GetParam().digest);
}

// The counter is an int because a char could not reach 256 and the loop would not end. The first
// byte is zero, so this message also shows that hashing goes by length and does not stop at a
// terminator.
std::string all_byte_values() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) bytes.push_back(char(value));
    return bytes;
}

// Published vectors, and lengths around the 55/56/64-byte padding boundaries.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256Test,
    testing::Values(
        DigestCase{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"Abc", "abc",
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"Bits448", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{"Bits896",
                   "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnop"
                   "qklmnopqrlmnopqrsmnopqrstnopqrstu",
                   "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        DigestCase{"MillionA", std::string(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        DigestCase{"A55", std::string(55, 'a'),
                   "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        DigestCase{"A56", std::string(56, 'a'),
                   "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        DigestCase{"A63", std::string(63, 'a'),
                   "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        DigestCase{"A64", std::string(64, 'a'),
                   "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        DigestCase{"A65", std::string(65, 'a'),
                   "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        DigestCase{"A119", std::string(119, 'a'),
                   "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        DigestCase{"AllByteValues", all_byte_values(),
                   "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"}),
    [](const testing::TestParamInfo<DigestCase>& info) { return info.param.name; });

}  // namespace
