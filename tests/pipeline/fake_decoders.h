#pragma once

#include <map>
#include <string>
#include <vector>

#include "decoding/decoders.h"

// What a fake decoder answers for a crop, keyed by the crop's rows x cols.
struct FakeAnswer {
    std::vector<std::string> texts;
    bool throws = false;
};

struct FakeCall {
    std::string decoder;
    int crop_size;
};

struct FakeDecoders {
    std::map<int, FakeAnswer> zxing;
    std::map<int, FakeAnswer> zbar;
    std::vector<FakeCall> calls;
    std::vector<std::vector<int>> types;

    void clear() { *this = FakeDecoders(); }
};

FakeDecoders& fake_decoders();
