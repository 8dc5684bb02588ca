#pragma once

// The photos of a sample folder as its expected.tsv lists them. The evaluation tool, the
// real-photo test and the speed benchmark read the same tables through this one reader.

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

struct ExpectedPhoto {
    std::filesystem::path path;
    std::string waybill;           // empty where the photo holds no waybill to read
    std::set<std::string> others;  // the other texts on the photo, never to be returned
};

inline std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, '\t');) fields.push_back(field);
    return fields;
}

// Columns file, symbology, role, text: the row whose role is "tracking" is the waybill. The short
// form file, text names the waybill alone. In file-name order; empty without a table.
inline std::vector<ExpectedPhoto> read_expected_photos(const std::filesystem::path& folder) {
    std::map<std::string, ExpectedPhoto> photos;
    std::ifstream in(folder / "expected.tsv");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::vector<std::string> fields = split_tabs(line);
        if (fields.size() < 2) continue;
        ExpectedPhoto& photo = photos[fields[0]];
        photo.path = folder / fields[0];
        if (fields.size() < 4) {
            photo.waybill = fields[1];
        } else if (fields[2] == "tracking") {
            photo.waybill = fields[3];
        } else {
            photo.others.insert(fields[3]);
        }
    }
    std::vector<ExpectedPhoto> list;
    for (auto& entry : photos) list.push_back(entry.second);
    return list;
}
