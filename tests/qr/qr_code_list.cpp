/*
 * Turns the tests' plain descriptions of QR codes into zbar's internal structures, runs zbar's
 * text assembly on them and copies the resulting symbols out. CodeList builds the input in layers,
 * where codes point to entries and entries point to text buffers, so it must outlive the assembly
 * call. assemble prepares a scanner and an image, passes them in with the list, and returns copies
 * that stay valid after the zbar objects are destroyed.
 */
#include "qr_code_list.h"

#include <cstring>
#include <memory>

namespace qr_test {

namespace {

// The entry points into the string stored in buffers. A std::list never moves its elements, so
// adding later segments leaves earlier pointers valid; a vector of strings would not guarantee
// that.
qr_code_data_entry make_entry(const Segment& segment, std::list<std::string>& buffers) {
    qr_code_data_entry entry;
    std::memset(&entry, 0, sizeof entry);
    entry.mode = segment.mode;
    switch (segment.mode) {
        case QR_MODE_NUM:
        case QR_MODE_ALNUM:
        case QR_MODE_BYTE:
        case QR_MODE_KANJI:
            buffers.push_back(segment.data);
            // The decoder may hand over empty data without a buffer.
            entry.payload.data.buf = segment.data.empty()
                                         ? nullptr
                                         : reinterpret_cast<unsigned char*>(&buffers.back()[0]);
            // Length in bytes, not characters: two Kanji in Shift JIS give 4.
            entry.payload.data.len = static_cast<int>(segment.data.size());
            break;
        case QR_MODE_ECI:
            entry.payload.eci = segment.eci;
            break;
        case QR_MODE_FNC1_2ND:
            entry.payload.ai = segment.ai;
            break;
        // The remaining modes, such as first-position FNC1 and the structured-append header, carry
        // nothing but the mode.
        default:
            break;
    }
    return entry;
}

// Stores a pointer to the entries, so the vector must be complete and must not grow afterwards.
qr_code_data make_code(const Code& code, std::vector<qr_code_data_entry>& entries) {
    qr_code_data data;
    std::memset(&data, 0, sizeof data);
    data.entries = entries.data();
    data.nentries = static_cast<int>(entries.size());
    data.version = 1;
    data.sa_index = static_cast<unsigned char>(code.sa_index);
    data.sa_size = static_cast<unsigned char>(code.sa_count);
    data.sa_parity = static_cast<unsigned char>(code.sa_parity);
    for (int k = 0; k < 4; ++k) {
        data.bbox[k][0] = code.corners[k][0];
        data.bbox[k][1] = code.corners[k][1];
    }
    return data;
}

// Let unique_ptr release zbar's C handles on every way out of assemble.
struct ScannerDeleter {
    void operator()(zbar_image_scanner_t* scanner) const { zbar_image_scanner_destroy(scanner); }
};
struct ImageDeleter {
    void operator()(zbar_image_t* image) const { zbar_image_destroy(image); }
};

// Calls itself for components, so a structured-append result keeps its parts as nested symbols.
Symbol copy_symbol(const zbar_symbol_t* symbol) {
    Symbol out;
    out.type = zbar_symbol_get_type(symbol);
    const char* data = zbar_symbol_get_data(symbol);
    const unsigned len = zbar_symbol_get_data_length(symbol);
    if (data != nullptr) {
        // Copied by length, so NUL bytes inside the text survive.
        out.text.assign(data, len);
        out.terminated = data[len] == '\0';
    }
    out.modifiers = zbar_symbol_get_modifiers(symbol);
    for (unsigned i = 0; i < zbar_symbol_get_loc_size(symbol); ++i)
        out.points.push_back({zbar_symbol_get_loc_x(symbol, i), zbar_symbol_get_loc_y(symbol, i)});
    out.orientation = zbar_symbol_get_orientation(symbol);
    if (const zbar_symbol_set_t* parts = zbar_symbol_get_components(symbol)) {
        for (const zbar_symbol_t* p = zbar_symbol_set_first_symbol(parts); p != nullptr;
             p = zbar_symbol_next(p)) {
            out.components.push_back(copy_symbol(p));
            const char* part_data = zbar_symbol_get_data(p);
            const unsigned part_len = zbar_symbol_get_data_length(p);
            // A part must lie fully within the parent's bytes. With a 10-byte parent, a part at
            // offset 6 may have 4 bytes, but 5 would end at 11 and clear the flag. A part without
            // data is not counted.
            if (part_data != nullptr &&
                (data == nullptr || part_data < data || part_data + part_len > data + len))
                out.components_inside_text = false;
        }
    }
    return out;
}

}  // namespace

// Works in two passes: all entries are filled first, and then each code takes the address of its
// finished vector. The list's pointer to codes_ is set last, because codes_ may reallocate while
// it grows.
CodeList::CodeList(const std::vector<Code>& codes) {
    for (const Code& code : codes) {
        entries_.emplace_back();
        for (const Segment& segment : code.segments)
            entries_.back().push_back(make_entry(segment, buffers_));
    }
    auto entries = entries_.begin();
    for (const Code& code : codes) codes_.push_back(make_code(code, *entries++));
    list_.qrdata = codes_.data();
    list_.nqrdata = static_cast<int>(codes_.size());
    list_.cqrdata = list_.nqrdata;
}

std::vector<Symbol> assemble(const std::vector<Code>& codes, unsigned width, unsigned height) {
    std::unique_ptr<zbar_image_scanner_t, ScannerDeleter> scanner(zbar_image_scanner_create());
    // ZBAR_NONE addresses all symbologies, so this turns everything off before QR Code alone is
    // enabled.
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);

    // A blank scan gives the scanner (and the image) the result set that the
    // assembly adds to, as a scan that found QR Codes would.
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height, 255);
    std::unique_ptr<zbar_image_t, ImageDeleter> image(zbar_image_create());
    // Y800 is 8-bit grey with one byte per pixel, which is why the buffer holds width x height
    // bytes.
    zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image.get(), width, height);
    // With no cleanup handler, zbar does not free the pixels. The vector owns them and is declared
    // before the image, so it is destroyed after it.
    zbar_image_set_data(image.get(), pixels.data(), pixels.size(), nullptr);
    zbar_scan_image(scanner.get(), image.get());

    const CodeList list(codes);
    qr_code_data_list_extract_text(list.get(), scanner.get(), image.get());

    std::vector<Symbol> symbols;
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image.get()); s != nullptr;
         s = zbar_symbol_next(s))
        symbols.push_back(copy_symbol(s));
    return symbols;
}

}  // namespace qr_test
