#pragma once

// The photos of a sample folder and their expected texts, as its expected.tsv lists them or as
// texts beside the images. The evaluation tool, the real-photo test and the speed benchmark read
// the same folders through these readers.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "decoders.h"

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

// zxing-cpp's layout: each image beside NAME.txt with its text. Only a text that the acceptance
// check passes is a waybill; a photo of any other text must give back nothing.
inline std::vector<ExpectedPhoto> photos_beside_texts(const std::filesystem::path& folder) {
    std::vector<ExpectedPhoto> list;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::filesystem::path& path = entry.path();
        const std::string ext = path.extension().string();
        if (ext != ".png" && ext != ".jpg" && ext != ".webp") continue;
        std::filesystem::path text_file = path;
        text_file.replace_extension(".txt");
        std::ifstream in(text_file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        ExpectedPhoto photo;
        photo.path = path;
        if (check_barcode_text(text)) {
            photo.waybill = text;
        } else {
            photo.others.insert(text);
        }
        list.push_back(photo);
    }
    std::sort(list.begin(), list.end(),
              [](const ExpectedPhoto& a, const ExpectedPhoto& b) { return a.path < b.path; });
    return list;
}

// A folder's photos: its expected.tsv where it has one, else the texts beside the images.
inline std::vector<ExpectedPhoto> read_folder_photos(const std::filesystem::path& folder) {
    return std::filesystem::exists(folder / "expected.tsv") ? read_expected_photos(folder)
                                                            : photos_beside_texts(folder);
}
