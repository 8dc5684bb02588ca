/*
 * Appends bytes to one process-wide vector, from which they are read back by index in push order,
 * without a bounds check, until cleared.
 */
#include "code128_check_codes.h"

#include <vector>

namespace {
std::vector<uint8_t> code128_check_codes;
}

void clear_code128_check_codes() {
    code128_check_codes.clear();
}

uint8_t get_code128_check_code(int index) {
    return code128_check_codes[static_cast<size_t>(index)];
}

int code128_check_code_count() {
    return static_cast<int>(code128_check_codes.size());
}

void push_code128_check_code(uint8_t value) {
    code128_check_codes.push_back(value);
}
