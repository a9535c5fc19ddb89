// The probing cases of fltInfo, shared by the native tests and the tests that
// go through the real DLL under Wine: the same file bytes must get the same
// answer in both builds.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "host/host_records.h"

using namespace vork::detail;

namespace probe {

// Builds headers for the probe from defaults it must accept. An entry in cases() can edit a fresh
// copy, headerBytes lays it out in 24 bytes, and the resulting Case tells positionAfterProbe and
// expectedRecord what the probe must leave behind.
struct HeaderFields {
    const char* magic = "VORK";
    uint16_t width = 100;
    uint16_t height = 3;
    uint8_t version = 1;
    uint8_t flags = 0;
    uint16_t variant = 0;
    uint8_t filler = 0;  // bytes 4 to 15, read by nobody
};

// The 16-bit fields are stored low byte first: a width of 300 (0x012C) puts 0x2C at 16 and 0x01 at
// 17. The vector starts full of filler, and only bytes 4 to 15 keep it.
inline std::vector<uint8_t> headerBytes(const HeaderFields& h) {
    std::vector<uint8_t> bytes(24, h.filler);
    std::memcpy(bytes.data(), h.magic, 4);
    bytes[16] = uint8_t(h.width);
    bytes[17] = uint8_t(h.width >> 8);
    bytes[18] = uint8_t(h.height);
    bytes[19] = uint8_t(h.height >> 8);
    bytes[20] = h.version;
    bytes[21] = h.flags;
    bytes[22] = uint8_t(h.variant);
    bytes[23] = uint8_t(h.variant >> 8);
    return bytes;
}

// The lambdas in cases() fill this by position, so the member order must match theirs. A refused
// case stops after result and leaves the expected fields at 0.
struct Case {
    std::string name;
    std::vector<uint8_t> file;
    int32_t result;
    // Expected fields when result is 1.
    uint32_t width = 0;
    uint32_t height = 0;
    // Rows are padded to 4 bytes, then multiplied by the height: width 100 takes 4 words or 16
    // bytes, times 3 rows is 48; width 33 needs a second word, so 2 rows take 16. The largest
    // page, 8192 * 65535, still fits in 32 bits.
    uint32_t imageSize = 0;
    // Depends on flag bit 0x20 alone: 1 when it is set (0x20, 0x30, 0xEF), 4 when it is clear
    // (0x10, 0xCF).
    uint32_t orientation = 0;
};

inline std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

inline std::vector<uint8_t> withTrailer(std::vector<uint8_t> bytes, size_t extra) {
    for (size_t i = 0; i < extra; ++i) bytes.push_back(uint8_t(0xC0 + i));
    return bytes;
}

inline std::vector<Case> cases() {
    auto header = [](auto change) {
        HeaderFields h;
        change(h);
        return withTrailer(headerBytes(h), 8);  // some coded data after the header
    };
    auto accepted = [](std::string name, std::vector<uint8_t> file, uint32_t w, uint32_t h,
                       uint32_t size, uint32_t orientation) {
        return Case{std::move(name), std::move(file), 1, w, h, size, orientation};
    };
    auto refused = [](std::string name, std::vector<uint8_t> file) {
        return Case{std::move(name), std::move(file), 0};
    };
    // One byte short of a header but otherwise valid, so only the length can be the reason for
    // refusal.
    std::vector<uint8_t> shortFile = headerBytes(HeaderFields{});
    shortFile.resize(23);

    return {
        accepted("Width100Height3", header([](HeaderFields&) {}), 100, 3, 48, 4),
        accepted("HeaderOnly", headerBytes(HeaderFields{}), 100, 3, 48, 4),
        accepted("Largest", header([](HeaderFields& h) { h.width = h.height = 65535; }), 65535, 65535,
                 536862720u, 4),
        accepted("ZeroSize", header([](HeaderFields& h) { h.width = h.height = 0; }), 0, 0, 0, 4),
        accepted("Width1", header([](HeaderFields& h) { h.width = 1; h.height = 7; }), 1, 7, 28, 4),
        accepted("Width32", header([](HeaderFields& h) { h.width = 32; h.height = 2; }), 32, 2, 8, 4),
        accepted("Width33", header([](HeaderFields& h) { h.width = 33; h.height = 2; }), 33, 2, 16, 4),
        accepted("Flags10", header([](HeaderFields& h) { h.flags = 0x10; }), 100, 3, 48, 4),
        accepted("Flags20", header([](HeaderFields& h) { h.flags = 0x20; }), 100, 3, 48, 1),
        accepted("Flags30", header([](HeaderFields& h) { h.flags = 0x30; }), 100, 3, 48, 1),
        accepted("OtherFlagBits", header([](HeaderFields& h) { h.flags = 0xCF; }), 100, 3, 48, 4),
        accepted("OtherFlagBitsBottomUp", header([](HeaderFields& h) { h.flags = 0xEF; }), 100, 3, 48, 1),
        accepted("AnyVariant", header([](HeaderFields& h) { h.variant = 0xFFFF; }), 100, 3, 48, 4),
        accepted("AnyFillerBytes", header([](HeaderFields& h) { h.filler = 0xEE; }), 100, 3, 48, 4),
        refused("Empty", {}),
        refused("Bytes23", shortFile),
        refused("WrongMagic", header([](HeaderFields& h) { h.magic = "VORX"; })),
        refused("LowerCaseMagic", header([](HeaderFields& h) { h.magic = "vork"; })),
        refused("Version2", header([](HeaderFields& h) { h.version = 2; })),
        refused("Version0", header([](HeaderFields& h) { h.version = 0; })),
    };
}

// Where the probe must leave the file position: after its one 24-byte read.
inline int32_t positionAfterProbe(const Case& c) { return c.file.size() < 24 ? int32_t(c.file.size()) : 24; }

// The whole record as the probe must leave it: the host's bytes everywhere except
// the fields an accepted header fills.
inline FileInfoRecord expectedRecord(const FileInfoRecord& before, const Case& c) {
    FileInfoRecord r = before;
    // A refused file must leave the record untouched, so a probe that fills fields before it has
    // checked the whole header fails the comparison.
    if (c.result != 1) return r;
    r.format = 31;
    r.width = c.width;
    r.height = c.height;
    r.bitsPerPixel = 1;
    r.imageSize = c.imageSize;
    // 17 is the 16 characters and the terminating zero; whatever follows them in the field keeps
    // the host's bytes.
    std::memcpy(r.compression, "VORK Proprietary", 17);
    r.orientation = c.orientation;
    r.infoWord68 = 0;
    r.infoWord72 = 1;
    return r;
}

}  // namespace probe
