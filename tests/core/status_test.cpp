// The process-wide status record and its two JSON documents.
#include <gtest/gtest.h>

#include <string>

#include "code.h"

namespace {

TEST(RunStatus, FirstUseGivesSuccessAndNullDocuments) {
    // Must run before anything else in this process writes the record.
    run_status* status = get_run_status();
    // Both calls must give the same address: there is one record, shared by all its users.
    EXPECT_EQ(status, get_run_status());
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(status->message, "Success.");
    EXPECT_EQ(status->info.to_json_text(), "null");
    EXPECT_EQ(status->result.to_json_text(), "null");
}

TEST(RunStatus, ResetKeepsWrittenDocumentsAsEmptyObjects) {
    // A local record leaves the process-wide one untouched, which the first-use test needs in its
    // initial state.
    run_status status;
    status.reset();
    status.set_time("ssd", Json::Value("1.00"));
    status.result.append_json_value("bill_bbox", 3);
    status.set_error("a", 12, "f", 5, "t");
    // Clearing drops the members but keeps the JSON type, so documents that were written to print
    // as {} and not as null.
    status.reset();
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.message, "Success.");
    EXPECT_EQ(status.info.to_json_text(), "{}");
    EXPECT_EQ(status.result.to_json_text(), "{}");
}

struct ErrorLineCase {
    const char* file;
    int line;
    const char* function;
    int code;
    std::string text;
    std::string expected;
};

// Test output shows the expected line as the case's description.
void PrintTo(const ErrorLineCase& c, std::ostream* out) {
    *out << c.expected;
}

class SetErrorLine : public testing::TestWithParam<ErrorLineCase> {};

TEST_P(SetErrorLine, FormatsFileLineFunctionAndText) {
    const ErrorLineCase& c = GetParam();
    run_status status;
    status.set_error(c.file, c.line, c.function, c.code, c.text);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.expected);
}

// The last text is built with an explicit length of 3 so that it really holds x, NUL, y. Built
// from the literal alone, it would end at the NUL before set_error received it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetErrorLine,
    testing::Values(ErrorLineCase{"a", 12, "f", 5, "t", "[a:12 f]:t"},
                    ErrorLineCase{"code.cpp", 123, "pipeline_v2", 10, "Image is empty.",
                                  "[code.cpp:123 pipeline_v2]:Image is empty."},
                    ErrorLineCase{"", -1, "", 0, "", "[:-1 ]:"},
                    // A text holding a NUL ends the line there.
                    ErrorLineCase{"a", 1, "f", 1, std::string("x\0y", 3), "[a:1 f]:x"}));

TEST(RunStatus, LongFailureLineIsCutAt1023Characters) {
    run_status status;
    const std::string text(5000, 'x');
    status.set_error("a", 1, "f", 7, text);
    // The prefix "[a:1 f]:" takes 8 characters, which leaves room for 1015 of the 5000 x's. The
    // limit applies to the whole line, not to the text alone.
    ASSERT_EQ(status.message.size(), 1023u);
    EXPECT_EQ(status.message.substr(0, 9), "[a:1 f]:x");
}

// The later of the two separators counts, whichever kind it is: "mixed/dir\code.cpp" is cut at the
// backslash. A path that ends in a separator gives an empty name.
TEST(SourceBaseName, CutsAtLastBackslashOrSlash) {
    EXPECT_STREQ(source_base_name("C:\\build\\src\\code.cpp"), "code.cpp");
    EXPECT_STREQ(source_base_name("/home/u/src/code.cpp"), "code.cpp");
    EXPECT_STREQ(source_base_name("mixed/dir\\code.cpp"), "code.cpp");
    EXPECT_STREQ(source_base_name("code.cpp"), "code.cpp");
    EXPECT_STREQ(source_base_name("dir/"), "");
}

// A second set on the same key keeps only the newer value, while append makes the key an array
// from its first value on.
TEST(JsonDocument, SetReplacesAndAppendCollectsInOrder) {
    json_document document;
    document.set_json_value("ssd", "1.00");
    document.set_json_value("ssd", "2.00");
    document.append_json_value("zxing", "3.00");
    document.append_json_value("zxing", "4.00");
    EXPECT_EQ(document.to_json_text(), R"({"ssd":"2.00","zxing":["3.00","4.00"]})");
}

// The keys go in as total, ssd, db and come out sorted, so a document's text does not depend on
// the order of the writes.
TEST(JsonDocument, KeysPrintInByteOrderWithoutSpaces) {
    json_document document;
    document.set_json_value("total", "3.00");
    document.set_json_value("ssd", "2.00");
    document.set_json_value("db", "1.00");
    EXPECT_EQ(document.to_json_text(), R"({"db":"1.00","ssd":"2.00","total":"3.00"})");
}

TEST(JsonDocument, NullUntilWrittenAndEmptyObjectAfterClear) {
    json_document document;
    EXPECT_EQ(document.to_json_text(), "null");
    // Clearing a document that was never written leaves it null; only a write turns it into an
    // object.
    document.root.clear();
    EXPECT_EQ(document.to_json_text(), "null");
    document.append_json_value("bill_bbox", 1);
    document.root.clear();
    EXPECT_EQ(document.to_json_text(), "{}");
}

TEST(JsonDocument, NumbersPrintAsJsoncppDoes) {
    json_document document;
    document.set_json_value("a", 61.0);
    document.set_json_value("b", 61.03);
    document.append_json_value("c", 12);
    document.append_json_value("c", -40);
    // Doubles print with up to 17 significant digits, so 61.03 shows its nearest binary value, and
    // 61.0 keeps a fraction that the integers lack. Text from format_ms avoids both effects.
    EXPECT_EQ(document.to_json_text(), R"({"a":61.0,"b":61.030000000000001,"c":[12,-40]})");
}

TEST(TimeText, FixedWithTwoDecimals) {
    EXPECT_EQ(format_ms(12.3456), "12.35");
    EXPECT_EQ(format_ms(61.03), "61.03");
    EXPECT_EQ(format_ms(0.0), "0.00");
    // Fixed notation matters for large values: default stream formatting would give 1.23457e+06.
    EXPECT_EQ(format_ms(1234567.0), "1234567.00");
    json_document document;
    // The time enters the document as a string, hence the quotes in the expected text.
    document.set_json_value("ssd", format_ms(12.3456));
    EXPECT_EQ(document.to_json_text(), R"({"ssd":"12.35"})");
}

TEST(TimeText, ElapsedIsNonNegativeMilliseconds) {
    // elapsed_ms takes a start in OpenCV ticks, not in milliseconds. Zero is accepted because the
    // two readings may fall on the same tick.
    const double start = (double)cv::getTickCount();
    EXPECT_GE(elapsed_ms(start), 0.0);
}

}  // namespace
