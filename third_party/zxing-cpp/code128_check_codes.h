// Code 128 check characters met by zxing-cpp's Code 128 row reader.
//
// The row reader pushes the value in the check position of every row that it
// takes as far as its checksum test, whether the sum then holds or not. The
// list is one for the whole process and has no lock: reads that may push must
// not overlap, and a caller empties the list before and after its read.
#pragma once

#include <cstdint>

void clear_code128_check_codes();
// The value at `index`; the caller keeps `index` below the count.
uint8_t get_code128_check_code(int index);
int code128_check_code_count();
// Appends one value; called by the Code 128 row reader only.
void push_code128_check_code(uint8_t value);
