/*
 * Checks the tensor and status classes on their own, with no network loaded. A tensor built from a
 * data type and a shape either owns a zeroed buffer or has none, and in the second case it still
 * reports the shape it was given. The status test reads the object's raw memory, because the place
 * of the code inside it is part of what is checked.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vesk/vesk.h"

namespace {

TEST(DataTest, OwnsAZeroedBufferOfItsShape) {
    vesk::Data data(vesk::DataType::kFloat32, {1, 3, 4, 5});
    ASSERT_NE(data.GetData(), nullptr);
    EXPECT_EQ(data.GetElementCount(), 60u);
    EXPECT_EQ(data.GetShape(), (std::vector<int>{1, 3, 4, 5}));
    const auto* values = static_cast<const float*>(data.GetData());
    for (int i = 0; i < 60; ++i) EXPECT_EQ(values[i], 0.0f) << i;
}

// The name becomes the test's suffix, so it has to be unique and alphanumeric.
struct BadShapeCase {
    const char* name;
    std::vector<int> shape;
};

// The two large shapes fail differently: 3 * 100000 * 100000 is 3e10 elements, past a 32-bit
// count, while 65536 to the fourth power is 2^64, which wraps to 0 in a 64-bit product.
class DataBadShapeTest : public testing::TestWithParam<BadShapeCase> {};

// A shape that cannot describe a buffer gives a tensor without one, which a run refuses.
TEST_P(DataBadShapeTest, HasNoBuffer) {
    vesk::Data data(vesk::DataType::kFloat32, GetParam().shape);
    EXPECT_EQ(data.GetData(), nullptr);
    EXPECT_EQ(data.GetElementCount(), 0u);
    EXPECT_EQ(data.GetShape(), GetParam().shape);
}

INSTANTIATE_TEST_SUITE_P(Shapes, DataBadShapeTest,
                         testing::Values(BadShapeCase{"Empty", {}},
                                         BadShapeCase{"Negative", {1, 3, -4, 5}},
                                         BadShapeCase{"Zero", {1, 0, 4, 5}},
                                         BadShapeCase{"TooLarge", {1, 3, 100000, 100000}},
                                         BadShapeCase{"Overflowing", {65536, 65536, 65536, 65536}}),
                         [](const testing::TestParamInfo<BadShapeCase>& info) {
                             return info.param.name;
                         });

TEST(DataTest, UnknownDataTypeHasNoBuffer) {
    vesk::Data data(static_cast<vesk::DataType>(3), {1, 2});
    EXPECT_EQ(data.GetData(), nullptr);
}

TEST(AiStatusTest, CarriesTheStatusCodeAsItsSecond32BitMember) {
    const orvanta::AiStatus status(orvanta::kAiNotFit, "instance: network has no output \"x\"");
    int32_t second = 0;
    std::memcpy(&second, reinterpret_cast<const char*>(&status) + sizeof(int32_t), sizeof second);
    EXPECT_EQ(second, 0x9000);
    EXPECT_EQ(status.Code(), 0x9000);
    EXPECT_FALSE(status.IsOk());
    EXPECT_EQ(status.Description(), "instance: network has no output \"x\"");
    EXPECT_TRUE(orvanta::AiStatus().IsOk());
}

}  // namespace
