/*
 * Turns manifest bytes into a checked Manifest: the text goes through a strict JSON parse first,
 * then the fields are tested in a fixed order and copied out as they pass. The first rule that
 * fails sets the error text and ends the parse, so fields copied before it stay filled in; the
 * manifest is meaningful after a true result only.
 */
#include "manifest.h"

#include <json/json.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace vesk {
namespace {

constexpr int kMaxRank = 8;

bool is_lower_hex_digest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool parse_json(const std::string& bytes, Json::Value& root, std::string& error) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // JsonCpp accepts trailing text and lets a repeated key replace the earlier one unless told
    // otherwise; both are errors here.
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &root, &errors)) {
        // JsonCpp spreads an error over several lines; the first is enough for a one-line message.
        std::istringstream first_line(errors);
        std::string line;
        std::getline(first_line, line);
        error = "manifest is not valid JSON (" + line + ")";
        return false;
    }
    return true;
}

bool read_shape(const Json::Value& value, std::vector<int>& shape) {
    // A missing key arrives as a null value, which is not an array and fails here.
    if (!value.isArray() || value.empty() || value.size() > kMaxRank) return false;
    for (const Json::Value& dim : value) {
        if (!dim.isInt() || dim.asInt() <= 0) return false;
        // Appends without clearing, as read_outputs does, so the manifest must come in with empty
        // lists.
        shape.push_back(dim.asInt());
    }
    return true;
}

bool read_outputs(const Json::Value& value, std::vector<std::string>& outputs) {
    if (!value.isArray() || value.empty()) return false;
    for (const Json::Value& name : value) {
        if (!name.isString() || name.asString().empty()) return false;
        outputs.push_back(name.asString());
    }
    return true;
}

}  // namespace

bool parse_manifest(const std::string& bytes, Manifest& manifest, std::string& error) {
    if (bytes.empty()) {
        error = "manifest file is empty";
        return false;
    }
    Json::Value root;
    if (!parse_json(bytes, root, error)) return false;
    if (!root.isObject()) {
        error = "manifest is not a JSON object";
        return false;
    }
    // operator[] needs an object, hence the test above; for a missing key it yields null, which
    // fails isString().
    const Json::Value& format = root["format"];
    if (!format.isString() || format.asString() != "onnx") {
        error = "manifest format is not \"onnx\"";
        return false;
    }
    const Json::Value& digest = root["sha256"];
    if (!digest.isString() || !is_lower_hex_digest(digest.asString())) {
        error = "manifest \"sha256\" is not 64 lower-case hex digits";
        return false;
    }
    manifest.sha256 = digest.asString();
    const Json::Value& input = root["input"];
    if (!input.isObject() || !input["name"].isString() || input["name"].asString().empty()) {
        error = "manifest \"input\" has no \"name\"";
        return false;
    }
    manifest.input_name = input["name"].asString();
    if (!read_shape(input["shape"], manifest.input_shape)) {
        error = "manifest \"input\" \"shape\" is not a list of positive integers";
        return false;
    }
    if (!read_outputs(root["outputs"], manifest.outputs)) {
        error = "manifest \"outputs\" is not a list of names";
        return false;
    }
    return true;
}

}  // namespace vesk
