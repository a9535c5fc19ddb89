// The code words of ITU-T T.4 and T.6 that a Group 4 coder writes: the mode codes
// and the run-length codes (terminating codes for 0 to 63, make-up codes for
// multiples of 64, the extended make-up codes up to 2560 that both colours share).
// Written out as the recommendation prints them, so that each can be checked by
// eye; kRunCodes turns them into words once, at compile time.
#pragma once

#include <array>
#include <cstdint>

namespace vork::g4 {

struct Code {
    uint32_t bits;    // the code word in the low `length` bits, first bit highest
    uint32_t length;
};

constexpr Code code(const char* text) {
    Code result{0, 0};
    for (const char* c = text; *c != '\0'; ++c) {
        result.bits = (result.bits << 1) | uint32_t(*c == '1');
        ++result.length;
    }
    return result;
}

constexpr Code kPass = code("0001");
constexpr Code kHorizontal = code("001");
// Vertical modes by a1 - b1 + 3: VL3, VL2, VL1, V0, VR1, VR2, VR3.
constexpr Code kVertical[7] = {code("0000010"), code("000010"), code("010"), code("1"),
                               code("011"), code("000011"), code("0000011")};
// Two end-of-line codes: the end of a facsimile block.
constexpr Code kEndOfBlock = {0x001001, 24};

constexpr const char* kWhiteTerminating[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100"};

constexpr const char* kBlackTerminating[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111"};

// Make-up codes of 64 to 1728, by run / 64 - 1.
constexpr const char* kWhiteMakeUp[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011"};

constexpr const char* kBlackMakeUp[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",
    "000000110100",  "000000110101",  "0000001101100", "0000001101101", "0000001001010",
    "0000001001011", "0000001001100", "0000001001101", "0000001110010", "0000001110011",
    "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",
    "0000001100100", "0000001100101"};

// Make-up codes of 1792 to 2560, by run / 64 - 28, for either colour.
constexpr const char* kExtendedMakeUp[13] = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
    "000000011101", "000000011110", "000000011111"};

// The longest run one table entry codes: the largest make-up code and a
// terminating code. Longer runs are led by make-up codes of 2560.
constexpr uint32_t kLongestMakeUp = 2560;
constexpr uint32_t kTableRuns = kLongestMakeUp + 64;

// A run's whole code (make-up code, if any, then terminating code) as one word:
// at most 13 + 12 bits.
constexpr std::array<Code, kTableRuns> runCodes(bool black) {
    std::array<Code, kTableRuns> table{};
    for (uint32_t run = 0; run < kTableRuns; ++run) {
        const Code end = code(black ? kBlackTerminating[run % 64] : kWhiteTerminating[run % 64]);
        const uint32_t makeUp = run / 64;
        Code lead{0, 0};
        if (makeUp >= 1 && makeUp <= 27) {
            lead = code(black ? kBlackMakeUp[makeUp - 1] : kWhiteMakeUp[makeUp - 1]);
        } else if (makeUp > 27) {
            lead = code(kExtendedMakeUp[makeUp - 28]);
        }
        table[run] = Code{(lead.bits << end.length) | end.bits, lead.length + end.length};
    }
    return table;
}

constexpr std::array<Code, kTableRuns> kRunCodes[2] = {runCodes(false), runCodes(true)};
constexpr Code kLongestMakeUpCode = code("000000011111");

}  // namespace vork::g4
