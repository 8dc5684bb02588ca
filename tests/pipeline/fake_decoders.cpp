// Scripted decoders, linked in place of the real ones to steer the decoding loop;
// the text acceptance test is the real one (lorvane_text_check).
#include "fake_decoders.h"

#include <stdexcept>

FakeDecoders& fake_decoders() {
    static FakeDecoders instance;
    return instance;
}

namespace {

void answer(const char* decoder, cv::Mat* image, std::vector<std::string>* texts) {
    FakeDecoders& fake = fake_decoders();
    const int size = image->rows * image->cols;
    fake.calls.push_back({decoder, size});
    auto& plan = std::string(decoder) == "zxing" ? fake.zxing : fake.zbar;
    auto found = plan.find(size);
    if (found == plan.end()) {
        if (std::string(decoder) == "zxing") texts->push_back("");  // one text per call
        return;
    }
    if (found->second.throws) throw std::runtime_error("decoder failed");
    texts->insert(texts->end(), found->second.texts.begin(), found->second.texts.end());
}

}  // namespace

void decode_zxing(cv::Mat* image, std::vector<std::string>* texts, std::vector<int>*,
                  std::vector<int>* types) {
    fake_decoders().types.push_back(*types);
    answer("zxing", image, texts);
}

void decode_zbar(cv::Mat* image, std::vector<std::string>* texts, std::vector<int>*,
                 std::vector<int>* types) {
    fake_decoders().types.push_back(*types);
    answer("zbar", image, texts);
}

std::string wstring_to_string(std::wstring) {
    return {};
}
