// The acceptance test of decoded texts, in a file of its own so that tests
// with scripted decoders use this rule and not a copy of it.
#include <regex>

#include "decoders.h"

bool check_barcode_text(std::string text) {
    const std::regex pattern("^[0-9a-zA-Z\\-]{6,32}$", std::regex::ECMAScript);
    return std::regex_match(text, pattern);
}
