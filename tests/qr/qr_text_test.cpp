// The QR Code text assembly on decoded-code lists built directly: character
// set order, ECI, FNC1, structured-append groups and their symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qr_code_list.h"

namespace qr_test {
namespace {

using namespace std::string_literals;

// The ZBAR_MOD values are bit positions, so they are shifted into masks to compare with a symbol's
// modifiers. In this mode a single percent sign in alphanumeric data becomes the separator 0x1D
// and a doubled one becomes a plain percent sign: 12%%34%5 gives 12%34, 0x1D, 5.
constexpr unsigned kGs1 = 1u << ZBAR_MOD_GS1;
// In this mode the text starts with the application indicator. Values below 100 are written as two
// digits, so 5 gives 05; the letters are their character code plus 100, so 165 gives A (65) and
// 222 gives z (122).
constexpr unsigned kAim = 1u << ZBAR_MOD_AIM;

// Makes texts comparable and readable in failure output: NUL becomes the four characters \x00, and
// é becomes \xC3\xA9. Expected strings must pass through here too, or be written in the escaped
// form.
std::string printable(const std::string& text) {
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from turning negative, which would print more
    // than two hex digits.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// ---- One group, one symbol ----------------------------------------------

struct TextCase {
    const char* name;
    // All codes of a case have to fall into one group, since the test demands exactly one symbol.
    // Parts that leave the parity out share its default.
    std::vector<Code> codes;
    // Expected texts with a NUL need the s suffix, or they would end at the first NUL.
    std::string text;
    // ZBAR_QRCODE when every part of the group is there, ZBAR_PARTIAL when at least one is
    // missing.
    zbar_symbol_type_t type;
    unsigned modifiers;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class GroupText : public testing::TestWithParam<TextCase> {};

TEST_P(GroupText, YieldsOneSymbolWithTextTypeAndModifiers) {
    const TextCase& c = GetParam();
    const std::vector<Symbol> symbols = assemble(c.codes);
    // This must be fatal: the lines below index the first symbol.
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(printable(symbols[0].text), printable(c.text));
    EXPECT_EQ(symbols[0].type, c.type);
    EXPECT_EQ(symbols[0].modifiers, c.modifiers);
    EXPECT_TRUE(symbols[0].terminated);
}

const std::string kNiHaoGb2312 = "\xC4\xE3\xBA\xC3";  // 你好
// These two bytes are valid in both character sets and give Ã© as Latin-1, so the text that comes
// out tells which converter was tried first.
const std::string kEAcuteUtf8 = "\xC3\xA9";           // é in UTF-8, 茅 in GB2312
const std::string kNihonSjis = "\x93\xFA\x96\x7B";    // 日本

// Many guessing rows use two segments: the first changes the order of the converters and the
// second, kEAcuteUtf8, reveals it. In AsciiMovesUtf8ToTheFront, abc puts UTF-8 first, so the next
// bytes read as é; alone they read as 茅. A kanji segment in any part puts GB2312 first for the
// whole group, which is why abc followed by the same bytes gives 茅 there. In the gap rows, a run
// of missing parts leaves one NUL, and missing parts at the end leave none.
const TextCase kTextCases[] = {
    // Guessing without ECI.
    {"Gb2312IsTheFirstGuess", {code({bytes(kNiHaoGb2312)})}, u8"你好", ZBAR_QRCODE, 0},
    {"Gb2312WinsOverValidUtf8", {code({bytes(kEAcuteUtf8)})}, u8"茅", ZBAR_QRCODE, 0},
    {"AsciiMovesUtf8ToTheFront",
     {code({bytes("abc"), bytes(kEAcuteUtf8)})},
     u8"abcé",
     ZBAR_QRCODE,
     0},
    {"Utf8StaysInFrontForLaterParts",
     {part(0, 2, {bytes("ab")}), part(1, 2, {bytes(kEAcuteUtf8)})},
     u8"abé",
     ZBAR_QRCODE,
     0},
    {"Latin1SuccessMovesItToTheFront",
     {code({bytes("\xE9"), bytes(kEAcuteUtf8)})},
     u8"éÃ©",
     ZBAR_QRCODE,
     0},
    {"Utf8MarkerIsDropped", {code({bytes("\xEF\xBB\xBF" + kEAcuteUtf8)})}, u8"é", ZBAR_QRCODE, 0},
    {"Utf8MarkerMovesUtf8ToTheFront",
     {code({bytes("\xEF\xBB\xBF"
                  "A"),
            bytes(kEAcuteUtf8)})},
     u8"Aé",
     ZBAR_QRCODE,
     0},
    {"BrokenUtf8MarkerStaysInTheData",
     {code({bytes("\xEF\xBB\xBF\xFF")})},
     u8"ï»¿ÿ",
     ZBAR_QRCODE,
     0},
    {"KanjiDataTriesGb2312First", {code({kanji("\xE0\xA1")})}, u8"唷", ZBAR_QRCODE, 0},
    {"KanjiGroupPutsGb2312FirstAgain",
     {code({kanji("\x93\xFA"), bytes(kEAcuteUtf8)})},
     u8"\u0093ú茅",
     ZBAR_QRCODE,
     0},
    {"KanjiInAnotherPartCountsForTheGroup",
     {part(0, 2, {bytes("abc"), bytes(kEAcuteUtf8)}), part(1, 2, {kanji("\xE0\xA1")})},
     u8"abc茅唷",
     ZBAR_QRCODE,
     0},
    {"C1BytesTryLatin1Last", {code({bytes("\xC2\x80")})}, u8"\u0080", ZBAR_QRCODE, 0},
    {"C1BytesFallBackToLatin1", {code({bytes("\x80\xE9")})}, u8"\u0080é", ZBAR_QRCODE, 0},
    {"EmptyByteData", {code({bytes(""), num("1")})}, "1", ZBAR_QRCODE, 0},

    // ECI.
    {"Eci20ConvertsBytesFromShiftJis",
     {code({eci(20), bytes(kNihonSjis)})},
     u8"日本",
     ZBAR_QRCODE,
     0},
    {"Eci20ConvertsKanjiFromShiftJis",
     {code({eci(20), kanji(kNihonSjis)})},
     u8"日本",
     ZBAR_QRCODE,
     0},
    {"Eci14IsIgnored", {code({eci(14), bytes(kNiHaoGb2312)})}, u8"你好", ZBAR_QRCODE, 0},
    {"Eci19IsIgnored", {code({eci(19), bytes(kNiHaoGb2312)})}, u8"你好", ZBAR_QRCODE, 0},
    {"Eci27IsIgnored", {code({eci(27), bytes(kNiHaoGb2312)})}, u8"你好", ZBAR_QRCODE, 0},
    {"UnknownEciIsIgnored", {code({eci(999999), bytes(kNiHaoGb2312)})}, u8"你好", ZBAR_QRCODE, 0},
    {"Eci3IsLatin1", {code({eci(3), bytes(kNiHaoGb2312)})}, u8"ÄãºÃ", ZBAR_QRCODE, 0},
    {"Eci1IsLatin1", {code({eci(1), bytes("\xE9")})}, u8"é", ZBAR_QRCODE, 0},
    {"Eci0IsCp437", {code({eci(0), bytes("\xB3")})}, u8"│", ZBAR_QRCODE, 0},
    {"Eci18IsIso8859_16", {code({eci(18), bytes("\xA4")})}, u8"€", ZBAR_QRCODE, 0},
    {"Eci26IsUtf8", {code({eci(26), bytes(kEAcuteUtf8)})}, u8"é", ZBAR_QRCODE, 0},
    {"LaterEciReplacesEarlier",
     {code({eci(20), bytes("\x93\xFA"), eci(26), bytes(kEAcuteUtf8)})},
     u8"日é",
     ZBAR_QRCODE,
     0},
    {"Eci3PersistsIntoTheNextPart",
     {part(0, 2, {eci(3), bytes("\xE9")}), part(1, 2, {bytes("\xC4\xE3")})},
     u8"éÄã",
     ZBAR_QRCODE,
     0},
    {"Eci2PersistsIntoTheNextPart",
     {part(0, 2, {eci(2), bytes("\xB3")}), part(1, 2, {bytes("\xB3\xA4")})},
     u8"││ñ",
     ZBAR_QRCODE,
     0},
    {"Eci1EndsWithItsPart",
     {part(0, 2, {eci(1), bytes("\xE9")}), part(1, 2, {bytes("\xC4\xE3")})},
     u8"é你",
     ZBAR_QRCODE,
     0},
    {"Eci0EndsWithItsPart",
     {part(0, 2, {eci(0), bytes("\xB3")}), part(1, 2, {bytes("\xC4\xE3")})},
     u8"│你",
     ZBAR_QRCODE,
     0},

    // FNC1.
    {"PercentIsPlainWithoutFnc1", {code({alnum("12%%34%5")})}, "12%%34%5", ZBAR_QRCODE, 0},
    {"Gs1PercentBecomesGroupSeparator",
     {code({fnc1_first(), alnum("12%%34%5")})},
     "12%34\x1D"
     "5",
     ZBAR_QRCODE,
     kGs1},
    {"Gs1TrailingPercent", {code({fnc1_first(), alnum("AB%")})}, "AB\x1D", ZBAR_QRCODE, kGs1},
    {"Gs1NumericDataUnchanged",
     {code({fnc1_first(), num("0109501101530003")})},
     "0109501101530003",
     ZBAR_QRCODE,
     kGs1},
    {"AimIndicator37",
     {code({fnc1_second(37), alnum("AB%C")})},
     "37AB\x1D"
     "C",
     ZBAR_QRCODE,
     kAim},
    {"AimIndicator5KeepsLeadingZero", {code({fnc1_second(5), num("1")})}, "051", ZBAR_QRCODE, kAim},
    {"AimIndicator165IsTheLetterA", {code({fnc1_second(165), num("1")})}, "A1", ZBAR_QRCODE, kAim},
    {"AimIndicator222IsTheLetterZLower",
     {code({fnc1_second(222), num("1")})},
     "z1",
     ZBAR_QRCODE,
     kAim},
    {"FirstFnc1ModeWins",
     {code({fnc1_first(), fnc1_second(37), num("1")})},
     "1",
     ZBAR_QRCODE,
     kGs1},
    {"AimIndicatorFromAnotherPart",
     {part(0, 2, {num("1")}), part(1, 2, {fnc1_second(37), num("2")})},
     "3712",
     ZBAR_QRCODE,
     kAim},

    // Structured append.
    {"PartsJoinInSlotOrder",
     {part(2, 3, {num("789")}), part(0, 3, {num("123")}), part(1, 3, {alnum("ABC")})},
     "123ABC789",
     ZBAR_QRCODE,
     0},
    {"OnePartGroup", {part(0, 1, {num("42")})}, "42", ZBAR_QRCODE, 0},
    {"MissingMiddlePartLeavesSeparator",
     {part(0, 3, {num("123")}), part(2, 3, {num("456")})},
     "123\0"
     "456"s,
     ZBAR_PARTIAL,
     0},
    {"MissingFirstPartLeavesSeparator",
     {part(1, 2, {num("456")})},
     "\0"
     "456"s,
     ZBAR_PARTIAL,
     0},
    {"MissingLastPartLeavesNoSeparator",
     {part(0, 3, {num("123")}), part(1, 3, {num("456")})},
     "123456",
     ZBAR_PARTIAL,
     0},
    {"RunOfMissingPartsLeavesOneSeparator",
     {part(0, 6, {num("1")}), part(3, 6, {num("2")}), part(4, 6, {num("3")})},
     "1\0"
     "23"s,
     ZBAR_PARTIAL,
     0},
    {"SeparatorsBetweenManyGaps",
     {part(1, 16, {num("1")}), part(3, 16, {num("2")}), part(5, 16, {num("3")}),
      part(15, 16, {num("4")})},
     "\0"
     "1\0"
     "2\0"
     "3\0"
     "4"s,
     ZBAR_PARTIAL,
     0},
    {"Gs1SeparatorsFitBesideGaps",
     {part(0, 3, {fnc1_first(), alnum("1%2")}), part(2, 3, {alnum("%3")})},
     "1\x1D"
     "2\0\x1D"
     "3"s,
     ZBAR_PARTIAL,
     kGs1},
};

INSTANTIATE_TEST_SUITE_P(Cases, GroupText, testing::ValuesIn(kTextCases),
                         [](const testing::TestParamInfo<TextCase>& info) {
                             return info.param.name;
                         });

// ---- Groups in error -----------------------------------------------------

struct ErrorCase {
    const char* name;
    // Has to form a group of its own, apart from the two plain codes around it. A part without its
    // partner would normally still give a partial symbol, so getting none shows that the error did
    // it.
    Code code;
};

class GroupInError : public testing::TestWithParam<ErrorCase> {};

// The bad code sits between two good ones, so a failure that stopped the assembly or spoiled its
// neighbours would show. Sorting keeps the test independent of the order of the symbols.
TEST_P(GroupInError, YieldsNothingAndLeavesOtherGroupsAlone) {
    const ErrorCase& c = GetParam();
    const std::vector<Symbol> symbols = assemble({code({num("1")}), c.code, code({num("2")})});
    ASSERT_EQ(symbols.size(), 2u);
    std::vector<std::string> texts{symbols[0].text, symbols[1].text};
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"1", "2"}));
}

// An ECI rules out guessing, so bytes that do not fit it are an error instead of falling back to
// Latin-1. 0xFF occurs nowhere in UTF-8, 0xC3 and 0xE9 start sequences that are not continued, and
// 0x81 is the first half of a Shift JIS pair.
const ErrorCase kErrorCases[] = {
    {"InvalidUtf8UnderEci26", code({eci(26), bytes("\xFF")})},
    {"InvalidShiftJisUnderEci20", code({eci(20), bytes("\x81")})},
    {"ErrorInOnePartFailsTheGroup", part(0, 2, {num("9"), eci(26), bytes("\xC3")}, 0x11)},
    {"InvalidUtf8AfterOtherData", part(0, 1, {eci(26), num("9"), bytes("\xE9")})},
};

INSTANTIATE_TEST_SUITE_P(Cases, GroupInError, testing::ValuesIn(kErrorCases),
                         [](const testing::TestParamInfo<ErrorCase>& info) {
                             return info.param.name;
                         });

// The second part fails only because ECI 26 carries over from the first; without an ECI, 0xFF can
// be read as ÿ. The good text of the first part is dropped as well.
TEST(GroupAcrossParts, ErrorInALaterPartFailsTheWholeGroup) {
    const std::vector<Symbol> symbols =
        assemble({part(0, 2, {eci(26), num("1")}), part(1, 2, {bytes("\xFF")})});
    EXPECT_TRUE(symbols.empty());
}

// ---- Grouping ------------------------------------------------------------

std::vector<std::string> sorted_texts(const std::vector<Symbol>& symbols) {
    std::vector<std::string> texts;
    // The texts are escaped before the sort, so expected lists must follow the order of the
    // escaped forms.
    for (const Symbol& s : symbols) texts.push_back(printable(s.text));
    std::sort(texts.begin(), texts.end());
    return texts;
}

TEST(Grouping, CodesWithoutHeaderStandAlone) {
    const std::vector<Symbol> symbols = assemble({code({num("1")}), code({num("2")})});
    EXPECT_EQ(sorted_texts(symbols), (std::vector<std::string>{"1", "2"}));
    // A code without a header is its own symbol; components appear for structured-append groups.
    for (const Symbol& s : symbols) EXPECT_TRUE(s.components.empty());
}

TEST(Grouping, GuessOrderStartsAfreshForEachGroup) {
    // The first group moves UTF-8 to the front; the second still starts with GB2312.
    const std::vector<Symbol> symbols =
        assemble({code({bytes("a"), bytes(kEAcuteUtf8)}), code({bytes(kEAcuteUtf8)})});
    // Escaping comes before sorting because it changes the order: 茅 starts with a backslash once
    // escaped and so sorts before a, while its raw first byte 0xE8 would sort after it.
    std::vector<std::string> expected{printable(u8"aé"), printable(u8"茅")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_texts(symbols), expected);
}

// Codes 1 and 4 share count 2 and parity 1 and join as 14. Code 2 differs in parity and code 3 in
// count, so each stands alone in slot 1 with a NUL for the missing slot 0. In the expected strings
// \\x00 is the escaped NUL and the last digit is the data.
TEST(Grouping, CountAndParityBothSelectTheGroup) {
    const std::vector<Symbol> symbols =
        assemble({part(0, 2, {num("1")}, 1), part(1, 2, {num("2")}, 2), part(1, 3, {num("3")}, 1),
                  part(1, 2, {num("4")}, 1)});
    EXPECT_EQ(sorted_texts(symbols), (std::vector<std::string>{"14", "\\x002", "\\x003"}));
}

// Code 2 finds slot 0 taken and opens a second group. Code 3 then fits both groups and goes to the
// earlier one, giving 13 complete and 2 partial.
TEST(Grouping, FirstCodeWinsASlotAndLaterOnesFormTheirOwnGroup) {
    const std::vector<Symbol> symbols =
        assemble({part(0, 2, {num("1")}), part(0, 2, {num("2")}), part(1, 2, {num("3")})});
    ASSERT_EQ(symbols.size(), 2u);
    EXPECT_EQ(sorted_texts(symbols), (std::vector<std::string>{"13", "2"}));
    // The expected type is chosen by text, since the order of the symbols is not fixed here.
    for (const Symbol& s : symbols)
        EXPECT_EQ(s.type, s.text == "13" ? ZBAR_QRCODE : ZBAR_PARTIAL) << printable(s.text);
}

// A header whose index is not below its count fits no slot of its group: such
// a code is left out, and the group goes on without it.
TEST(Grouping, CodeWithIndexBeyondItsCountIsLeftOut) {
    // An index equal to the count is the first one out of range, because indexes start at 0.
    EXPECT_TRUE(assemble({part(2, 2, {num("1")})}).empty());
    EXPECT_TRUE(assemble({part(15, 1, {num("1")})}).empty());
    const std::vector<Symbol> symbols =
        assemble({part(0, 2, {num("1")}), part(5, 2, {num("9")}), part(1, 2, {num("2")})});
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0].text, "12");
    // The stray code must not count as a gap either, so the group of two is still complete.
    EXPECT_EQ(symbols[0].type, ZBAR_QRCODE);
}

// ---- Composite symbols ---------------------------------------------------

std::vector<zbar_symbol_type_t> component_types(const Symbol& s) {
    // Turns the chain into a list where ZBAR_QRCODE marks a part that was found and ZBAR_PARTIAL a
    // placeholder.
    std::vector<zbar_symbol_type_t> types;
    for (const Symbol& c : s.components) types.push_back(c.type);
    return types;
}

// Slots 1, 2 and 4 of five are filled, so slots 0 and 3 each get a placeholder in the chain and a
// NUL in the text. The codes are passed out of order to show that the slot decides.
TEST(Composite, PartsInSlotOrderWithPlaceholdersAtGaps) {
    const std::vector<Symbol> symbols =
        assemble({part(4, 5, {num("5")}), part(1, 5, {num("2")}), part(2, 5, {num("3")})});
    ASSERT_EQ(symbols.size(), 1u);
    const Symbol& s = symbols[0];
    EXPECT_EQ(s.type, ZBAR_PARTIAL);
    EXPECT_EQ(s.text,
              "\0"
              "23\0"
              "5"s);
    EXPECT_EQ(component_types(s),
              (std::vector<zbar_symbol_type_t>{ZBAR_PARTIAL, ZBAR_QRCODE, ZBAR_QRCODE, ZBAR_PARTIAL,
                                               ZBAR_QRCODE}));
    EXPECT_TRUE(s.components_inside_text);
    // Each part shows its own stretch of the text; placeholders show nothing.
    std::vector<std::string> parts;
    for (const Symbol& c : s.components) parts.push_back(c.text);
    EXPECT_EQ(parts, (std::vector<std::string>{"", "2", "3", "", "5"}));
}

// Slots 2 and 3 are both missing, yet one placeholder stands for the run: three components, not
// four. The text gets no NUL, so the chain and the type are what tell that the end is missing.
TEST(Composite, MissingLastPartEndsTheChainWithAPlaceholder) {
    const std::vector<Symbol> symbols = assemble({part(0, 4, {num("1")}), part(1, 4, {num("2")})});
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0].text, "12");
    EXPECT_EQ(component_types(symbols[0]),
              (std::vector<zbar_symbol_type_t>{ZBAR_QRCODE, ZBAR_QRCODE, ZBAR_PARTIAL}));
}

// The parts arrive in reverse, and both the joined symbol and its components must come out in slot
// order.
TEST(Composite, CompleteGroupIsAQrCodeOfQrCodes) {
    const std::vector<Symbol> symbols = assemble({part(1, 2, {num("2")}), part(0, 2, {num("1")})});
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0].type, ZBAR_QRCODE);
    EXPECT_EQ(component_types(symbols[0]),
              (std::vector<zbar_symbol_type_t>{ZBAR_QRCODE, ZBAR_QRCODE}));
    EXPECT_EQ(symbols[0].components[0].text, "1");
    EXPECT_EQ(symbols[0].components[1].text, "2");
}

// The data is the same in every part because the box tests look at corners alone.
Code placed_part(int index, int count, Corners corners) {
    Code c = part(index, count, {num("1")});
    c.corners = corners;
    return c;
}

struct BoxCase {
    const char* name;
    unsigned width;
    unsigned height;
    std::vector<Code> codes;
    // Corners of the expected box in the order top left, bottom left, bottom right, top right;
    // empty when no box is expected.
    std::vector<Point> points;
};

void PrintTo(const BoxCase& c, std::ostream* os) {
    *os << c.name;
}

class CompositeBox : public testing::TestWithParam<BoxCase> {};

TEST_P(CompositeBox, CoversTheCornersOfThePartsFound) {
    const BoxCase& c = GetParam();
    const std::vector<Symbol> symbols = assemble(c.codes, c.width, c.height);
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0].points, c.points);
}

// The box reaches one pixel beyond the outermost corners. In TwoParts x runs from 10 to 140 and y
// from 20 to 75, which gives 9 to 141 and 19 to 76. In the second case the near sides would be 199
// and 149 and are held at the image size, 100 and 80, while the far sides stay at 241 and 191. In
// the third every x is negative and no points are given.
const BoxCase kBoxCases[] = {
    {"TwoParts",
     640,
     480,
     {placed_part(0, 3, {{{10, 20}, {50, 22}, {12, 60}, {48, 58}}}),
      placed_part(2, 3, {{{100, 30}, {140, 30}, {100, 70}, {140, 75}}})},
     {{9, 19}, {9, 76}, {141, 76}, {141, 19}}},
    {"PartsBeyondTheImageClampTheNearSides",
     100,
     80,
     {placed_part(0, 2, {{{200, 150}, {240, 150}, {200, 190}, {240, 190}}})},
     {{100, 80}, {100, 191}, {241, 191}, {241, 80}}},
    {"PartsLeftOfTheImageGiveNoBox",
     100,
     80,
     {placed_part(0, 2, {{{-40, 10}, {-10, 10}, {-40, 40}, {-10, 40}}})},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CompositeBox, testing::ValuesIn(kBoxCases),
                         [](const testing::TestParamInfo<BoxCase>& info) {
                             return info.param.name;
                         });

// ---- Location and orientation of a single code ---------------------------

struct OrientationCase {
    const char* name;
    // Corners are listed row by row as the code itself sees them: top left, top right, bottom
    // left, bottom right. A rotated code keeps that order while its coordinates move.
    Corners corners;
    zbar_orientation_t orientation;
};

void PrintTo(const OrientationCase& c, std::ostream* os) {
    *os << c.name;
}

class CodeLocation : public testing::TestWithParam<OrientationCase> {};

TEST_P(CodeLocation, CornersGoRoundAndOrientationFollowsTheTopEdge) {
    const OrientationCase& c = GetParam();
    Code single = code({num("1")});
    single.corners = c.corners;
    const std::vector<Symbol> symbols = assemble({single});
    ASSERT_EQ(symbols.size(), 1u);
    const Corners& k = c.corners;
    // The symbol's points go round the outline, so corners 0, 2, 3, 1 are expected; taking them in
    // stored order would cross the square.
    const std::vector<Point> expected = {
        {k[0][0], k[0][1]}, {k[2][0], k[2][1]}, {k[3][0], k[3][1]}, {k[1][0], k[1][1]}};
    EXPECT_EQ(symbols[0].points, expected);
    EXPECT_EQ(symbols[0].orientation, c.orientation);
}

// The direction from corner 0 to corner 1 decides. With y growing downwards, Right runs from
// (50,10) to (50,50), straight down the image, and Left runs up. The tilted case moves 40 across
// and 4 up, so it still counts as Up.
const OrientationCase kOrientationCases[] = {
    {"Up", {{{10, 10}, {50, 10}, {10, 50}, {50, 50}}}, ZBAR_ORIENT_UP},
    {"Right", {{{50, 10}, {50, 50}, {10, 10}, {10, 50}}}, ZBAR_ORIENT_RIGHT},
    {"Down", {{{50, 50}, {10, 50}, {50, 10}, {10, 10}}}, ZBAR_ORIENT_DOWN},
    {"Left", {{{10, 50}, {10, 10}, {50, 50}, {50, 10}}}, ZBAR_ORIENT_LEFT},
    {"SlightlyTiltedIsStillUp", {{{10, 12}, {50, 8}, {13, 50}, {52, 47}}}, ZBAR_ORIENT_UP},
};

INSTANTIATE_TEST_SUITE_P(Cases, CodeLocation, testing::ValuesIn(kOrientationCases),
                         [](const testing::TestParamInfo<OrientationCase>& info) {
                             return info.param.name;
                         });

// ---- Any data a QR Code can carry ----------------------------------------

Segment random_segment(std::mt19937& rng) {
    // Gives 0 to n - 1; n must be above zero because of the modulo.
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Lengths run from 0 to max_len, so empty data occurs too. With high set, any byte can appear,
    // NUL included; otherwise the range is 0x20 to 0x7E.
    auto random_bytes = [&](int max_len, bool high) {
        std::string data(static_cast<size_t>(pick(max_len + 1)), '\0');
        for (char& c : data) c = static_cast<char>(high ? pick(256) : 0x20 + pick(0x5F));
        return data;
    };
    // Mixes designators that select a character set with 14, 19, 27 and 999999, which the table
    // above expects to be ignored.
    static const unsigned kEcis[] = {0, 1, 2, 3, 14, 18, 19, 20, 26, 27, 999999};
    switch (pick(8)) {
        case 0:
            return num(std::string(static_cast<size_t>(pick(20)), '7'));
        case 1:
            // The data ends in a single or doubled percent sign, so the FNC1 replacement is also
            // met at the very end of a segment.
            return alnum(random_bytes(20, false) + (pick(2) ? "%" : "%%"));
        case 2:
        case 3:
            return bytes(random_bytes(24, true));
        case 4:
            // Nothing makes the length even or the pairs valid, so broken kanji data is part of
            // the input.
            return kanji(random_bytes(12, true));
        case 5:
            return eci(kEcis[pick(sizeof kEcis / sizeof kEcis[0])]);
        case 6:
            // The indicator is either 0 to 99 or 165 to 190, the codes for A to Z.
            return pick(2) ? fnc1_first() : fnc1_second(pick(2) ? pick(100) : 165 + pick(26));
        default:
            // A UTF-8 marker followed by random bytes covers both outcomes: the marker dropped, or
            // kept because the rest is not UTF-8.
            return bytes("\xEF\xBB\xBF" + random_bytes(8, true));
    }
}

Code random_code(std::mt19937& rng) {
    Code c;
    const int nsegments = static_cast<int>(rng() % 6);
    for (int i = 0; i < nsegments; ++i) c.segments.push_back(random_segment(rng));
    // Three codes in four get a header; the others keep the defaults of Code and stand alone.
    if (rng() % 4 != 0) {
        // Four bits each, as the header carries them: the index may exceed the count.
        c.sa_count = static_cast<int>(rng() % 16) + 1;
        c.sa_index = static_cast<int>(rng() % 16);
        // Only two parities are used, so that codes often share a group and compete for slots.
        c.sa_parity = static_cast<int>(rng() % 2);
    }
    // Coordinates run from -200 to 799, which puts corners beyond each side of the 320 by 240
    // image used below.
    for (auto& corner : c.corners)
        for (int& v : corner) v = static_cast<int>(rng() % 1000) - 200;
    return c;
}

// Holds what must be true whatever the input was; the text itself cannot be predicted here. The
// limit of 16 follows from the largest count a header can carry.
void expect_sound(const Symbol& s) {
    EXPECT_TRUE(s.type == ZBAR_QRCODE || s.type == ZBAR_PARTIAL);
    EXPECT_TRUE(s.terminated);
    EXPECT_TRUE(s.components_inside_text);
    EXPECT_LE(s.components.size(), 16u);
}

TEST(AnyData, RandomCodeListsAssembleSoundly) {
    // Each run draws a new seed, and the trace prints it with any failure. To repeat a failing
    // run, put that number here in place of the random device.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 300; ++round) {
        std::vector<Code> codes;
        const int ncodes = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < ncodes; ++i) codes.push_back(random_code(rng));
        // Having no symbols at all is a valid result, since groups in error and codes with an
        // index out of range give none.
        for (const Symbol& s : assemble(codes, 320, 240)) expect_sound(s);
        // Stops after the first bad round, so the output is not flooded by later ones.
        if (testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace qr_test
