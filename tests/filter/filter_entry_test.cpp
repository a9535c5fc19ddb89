// The entry points natively, through the static libraries and the stand-in
// kernel: the same probing table as the Wine tests, and the frame of fltLoad
// (results, callback arguments, palette, orientation, memory).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "filter/filter_entry.h"
#include "encoder/encoder.h"
#include "host/host_kernel.h"
#include "runtime/thread_settings.h"
#include "tests/filter/probe_cases.h"
#include "kernel/standin/kernel_control.h"

using namespace vork::detail;

namespace {

// Each byte is seed + 7 * i modulo 256, so 0x9B gives 9B, A2, A9 and the pattern repeats only
// after 256 bytes. A stray write into a filled record then shows in a later memcmp, and a field
// left unset holds junk, not zero.
void fillPattern(void* data, size_t size, uint8_t seed) {
    uint8_t* bytes = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + 7 * i);
}

// The file lives as long as the object, so a test keeps it in scope until the last use of c_str().
// The process id in the name keeps test processes running side by side off each other's files.
class TempFile {
public:
    TempFile(const std::string& name, const std::vector<uint8_t>& bytes)
        : path_(::testing::TempDir() + "filter_entry_" + std::to_string(getpid()) + "_" + name) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const char* c_str() const { return path_.c_str(); }

private:
    std::string path_;
};

ThreadSettings kernelSettings() {
    ThreadSettings block{};
    block.io = IoCallbacks{hostOpen, hostRead, hostThirdIo, hostSeek, hostClose, 0, 0, 0, 0, 0};
    return block;
}

KernelLedger ledger() {
    KernelLedger l{};
    kernelControl()->ledger(&l);
    return l;
}

enum class Settings { None, KernelBlock };

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Settings.
void PrintTo(Settings s, std::ostream* out) { *out << (s == Settings::None ? "null" : "kernel block"); }

class Probe : public ::testing::TestWithParam<std::tuple<probe::Case, Settings>> {};

TEST_P(Probe, AnswersAndWritesOnlyTheNamedFields) {
    const probe::Case& c = std::get<0>(GetParam());
    ThreadSettings block = kernelSettings();
    ThreadSettings* settings = std::get<1>(GetParam()) == Settings::KernelBlock ? &block : nullptr;
    TempFile file(c.name, c.file);
    const int32_t handle = hostOpen(file.c_str(), 0x8000, 0x100, 0);
    ASSERT_GE(handle, 0);

    FileInfoRecord record;
    fillPattern(&record, sizeof record, 0x9B);
    // Copied after the fill: the expected record is built from this, so the memcmp below also
    // covers the fields the probe must leave alone.
    const FileInfoRecord before = record;
    FilterInfoArgs args;
    fillPattern(&args, sizeof args, 0x31);
    args.handle = handle;
    args.fileInfo = &record;
    args.settings = settings;

    EXPECT_EQ(fltInfo(&args), c.result);
    const FileInfoRecord expected = probe::expectedRecord(before, c);
    EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0)
        << "width " << record.width << " height " << record.height << " imageSize " << record.imageSize
        << " orientation " << record.orientation;
    // A move of 0 from origin 1, the current position, only reports where the probe left the
    // handle. It has to come before hostClose.
    EXPECT_EQ(hostSeek(handle, 0, 1, 0), probe::positionAfterProbe(c));
    hostClose(handle, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Probe,
                         ::testing::Combine(::testing::ValuesIn(probe::cases()),
                                            ::testing::Values(Settings::None, Settings::KernelBlock)),
                         [](const auto& info) {
                             // GoogleTest wants unique names of letters, digits and underscores,
                             // which binds the names in probe::cases() too; the suffix tells the
                             // two runs of one case apart.
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) == Settings::None ? "_NullSettings"
                                                                               : "_KernelSettings");
                         });

struct Row {
    // A copy of bytesPerLine bytes, so the tests can compare rows after fltLoad has returned,
    // whatever has become of its row buffer.
    std::vector<uint8_t> bytes;
    FileInfoRecord* fileInfo;
    BitmapRecord* bitmap;
    int32_t rowFlags, rowIndex, rowCount;
};

struct Rows {
    std::vector<Row> rows;
};

int32_t VORK_STDCALL collect(FileInfoRecord* fileInfo, BitmapRecord* bitmap, uint8_t* row, int32_t rowFlags,
                             int32_t rowIndex, int32_t rowCount, uintptr_t data) {
    reinterpret_cast<Rows*>(data)->rows.push_back(
        Row{std::vector<uint8_t>(row, row + bitmap->bytesPerLine), fileInfo, bitmap, rowFlags, rowIndex, rowCount});
    return -5;  // ignored by the filter
}

// Every test here also checks memory: TearDown wants as many frees as allocations and the live
// count SetUp measured, whether the loads fail or succeed. The records and rows are members so
// that the pointers prepare hands out hold for the whole test.
class Load : public ::testing::Test {
protected:
    void SetUp() override {
        // The thread's context is made by the first call; measure after it.
        FilterLoadArgs warmUp{};
        prepare(&warmUp, "/nonexistent/file", 8, 1, 1);
        fltLoad(&warmUp);
        kernelControl()->reset();
        // Read after the warm-up, so what the thread's context keeps allocated belongs to the base
        // and is not taken for a leak.
        liveBefore_ = ledger().liveBlocks;
    }
    void TearDown() override {
        const KernelLedger l = ledger();
        EXPECT_EQ(l.liveBlocks, liveBefore_);
        EXPECT_EQ(l.allocations, l.frees);
        EXPECT_EQ(l.badFrees, 0);
        kernelControl()->reset();
    }
    void prepare(FilterLoadArgs* args, const char* fileName, uint32_t width, int32_t height,
                 uint32_t fileInfoHeight) {
        fillPattern(&bitmap_, sizeof bitmap_, 0x52);
        bitmap_.width = width;
        bitmap_.height = height;
        // Rows are padded to four bytes: width 40 gives 4 * (71 / 32) = 8, width 16 gives 4.
        bitmap_.bytesPerLine = 4 * ((width + 31) / 32);
        bitmap_.paletteParam = 0x77;
        fillPattern(&fileInfo_, sizeof fileInfo_, 0x63);
        fileInfo_.height = fileInfoHeight;
        rows_ = Rows{};
        fillPattern(args, sizeof *args, 0x74);
        args->fileName = fileName;
        args->bitmap = &bitmap_;
        args->rowCallback = collect;
        args->callbackData = reinterpret_cast<uintptr_t>(&rows_);
        args->fileInfo = &fileInfo_;
        args->settings = nullptr;
    }
    BitmapRecord bitmap_{};
    FileInfoRecord fileInfo_{};
    Rows rows_;
    int64_t liveBefore_ = 0;
};

// A missing file gives -14, a file too short for its header -7. A whole header with variant 2 and
// nothing after it succeeds, yet delivers no row.
TEST_F(Load, ResultsOfTheFrame) {
    struct Case {
        const char* name;
        std::vector<uint8_t> file;  // empty name: no file at all
        int32_t result;
    };
    std::vector<uint8_t> tenBytes = probe::headerBytes(probe::HeaderFields{});
    tenBytes.resize(10);
    probe::HeaderFields flagged;
    flagged.variant = 2;
    const Case cases[] = {
        {"", {}, -14},
        {"ten_bytes", tenBytes, -7},
        {"empty", {}, -7},
        {"header_only_flagged", probe::headerBytes(flagged), 1},
    };
    for (const Case& c : cases) {
        FilterLoadArgs args;
        if (*c.name == '\0') {
            prepare(&args, "/nonexistent/dir/file.vork", 64, 4, 4);
            EXPECT_EQ(fltLoad(&args), c.result) << "missing file";
        } else {
            TempFile file(c.name, c.file);
            prepare(&args, file.c_str(), 64, 4, 4);
            EXPECT_EQ(fltLoad(&args), c.result) << c.name;
        }
        EXPECT_TRUE(rows_.rows.empty()) << c.name;
    }
}

// An image made by our encoder: every row reaches the callback, in order, with
// its pixels, the records, flags and count the callback is promised; the
// callback's result (an error value here) does not shorten the delivery.
std::vector<uint8_t> encodedImage(uint32_t width, uint32_t height, uint8_t flags,
                                  std::vector<uint8_t>* pixels) {
    // Rows are packed to whole bytes here, 5 for a width of 40, while the bitmap from prepare has
    // 8 for the same width.
    const uint32_t stride = (width + 7) / 8;
    pixels->assign(size_t(stride) * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Three black pixels in every twelve, moved three to the left with each row, plus the
            // diagonal: row 0 starts with black at 0 to 2 and 12 to 14, row 1 at 1 and at 9 to 11.
            const bool black = ((x / 3 + y) % 4 == 0) || (x == y);
            // The leftmost pixel is the top bit, and black leaves its bit clear: a white x = 10
            // sets 0x80 >> 2 = 0x20 in byte 1.
            if (!black) (*pixels)[y * stride + x / 8] |= uint8_t(0x80 >> (x % 8));
        }
    }
    EncoderOptions options;
    options.flags = flags;
    std::vector<uint8_t> file;
    std::string error;
    // EXPECT, not ASSERT: an ASSERT macro returns without a value, which a function returning a
    // vector cannot do.
    EXPECT_TRUE(encodeVork(EncoderImage{width, height, stride, pixels->data()}, options, &file, nullptr, &error))
        << error;
    return file;
}

TEST_F(Load, RowsReachTheCallbackWithTheirArguments) {
    std::vector<uint8_t> pixels;
    TempFile file("rows", encodedImage(40, 5, 0x21, &pixels));
    FilterLoadArgs args;
    prepare(&args, file.c_str(), 40, 5, 5);
    const BitmapRecord bitmapBefore = bitmap_;
    const FileInfoRecord fileInfoBefore = fileInfo_;
    ASSERT_EQ(fltLoad(&args), 1);

    ASSERT_EQ(rows_.rows.size(), 5u);
    for (size_t i = 0; i < rows_.rows.size(); ++i) {
        const Row& row = rows_.rows[i];
        EXPECT_EQ(row.rowIndex, int32_t(i));
        EXPECT_EQ(row.rowCount, 1);
        EXPECT_EQ(row.fileInfo, &fileInfo_);
        EXPECT_EQ(row.bitmap, &bitmap_);
        // 3 on every row, 4 more on the first and 8 more on the last: 7, 3, 3, 3, 11 for these
        // five.
        EXPECT_EQ(row.rowFlags, 3 + (i == 0 ? 4 : 0) + (i == 4 ? 8 : 0)) << "row " << i;
        // Only the 5 bytes that hold the 40 pixels are compared; the other 3 of the 8 are padding.
        EXPECT_EQ(std::vector<uint8_t>(row.bytes.begin(), row.bytes.begin() + 5),
                  std::vector<uint8_t>(pixels.begin() + 5 * i, pixels.begin() + 5 * i + 5))
            << "row " << i;
    }

    BitmapRecord expected = bitmapBefore;
    expected.orientation = 1;
    EXPECT_EQ(std::memcmp(&bitmap_, &expected, sizeof bitmap_), 0);
    EXPECT_EQ(std::memcmp(&fileInfo_, &fileInfoBefore, sizeof fileInfo_), 0);
    KernelCallLog log{};
    kernelControl()->callLog(&log);
    EXPECT_EQ(log.paletteCalls, 1);
    EXPECT_EQ(log.lastPaletteBitmap, &bitmap_);
    EXPECT_EQ(log.lastPaletteParam, 0x77u);
    const uint8_t whiteFirst[8] = {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(log.lastPalette, whiteFirst, 8), 0);
}

// The last-row flag follows the FileInfoRecord's height, not the bitmap's.
TEST_F(Load, LastRowFlagFollowsTheFileInfoHeight) {
    std::vector<uint8_t> pixels;
    TempFile file("last_row", encodedImage(16, 4, 0, &pixels));
    FilterLoadArgs args;
    // Four rows in the bitmap but a height of 2 in the record: row 1 gets 3 + 8 = 11 and the
    // bitmap's last row only 3. All four rows still arrive, so the record's height moves the flag
    // and not the count.
    prepare(&args, file.c_str(), 16, 4, 2);
    ASSERT_EQ(fltLoad(&args), 1);
    std::vector<int32_t> flags;
    for (const Row& row : rows_.rows) flags.push_back(row.rowFlags);
    EXPECT_EQ(flags, (std::vector<int32_t>{7, 11, 3, 3}));
}

}  // namespace
