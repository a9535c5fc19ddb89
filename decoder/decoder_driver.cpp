// The frame around the coded image: the state and its trees, the file and its
// header, palette and orientation, and the walk over row pairs. A flag bit ahead
// of a pair (variants 2 and up) marks a pair whose two rows are one row given twice.
#include <cstring>

#include "decoder/decoder.h"
#include "decoder/decoder_state.h"
#include "decoder/row_coder.h"
#include "host/host_memory.h"
#include "host/host_records.h"
#include "format/header.h"

namespace vork::detail {

namespace {

template <int32_t S>
bool allocateTree(HuffTree<S>** slot) {
    *slot = static_cast<HuffTree<S>*>(hostAlloc(sizeof(HuffTree<S>)));
    return *slot != nullptr;
}

// Allocation order: input buffer, the 190-symbol mode trees, the 66-symbol mode
// trees (slots 0, 8, 1, 9), halfTree, the run trees, repeatTree.
bool allocateDecoderState(DecoderState* state) {
    for (int32_t slot = 0; slot < kModeSlotCount; ++slot) {
        if (!allocateTree(&state->modeTrees190[slot])) return false;
    }
    for (int32_t j = 0; j < 2; ++j) {
        if (!allocateTree(&state->modeTrees66[j])) return false;
        if (!allocateTree(&state->modeTrees66[8 + j])) return false;
    }
    if (!allocateTree(&state->halfTree)) return false;
    for (HuffTree66*& tree : state->runTrees) {
        if (!allocateTree(&tree)) return false;
    }
    return allocateTree(&state->repeatTree);
}

void freeIfSet(void* block) {
    if (block != nullptr) hostFree(block);
}

void releaseDecoderState(DecoderState* state) {
    freeIfSet(state->reader.inputBuffer);
    for (HuffTree190* tree : state->modeTrees190) freeIfSet(tree);
    freeIfSet(state->modeTrees66[0]);
    freeIfSet(state->modeTrees66[8]);
    freeIfSet(state->modeTrees66[1]);
    freeIfSet(state->modeTrees66[9]);
    freeIfSet(state->halfTree);
    for (HuffTree66* tree : state->runTrees) freeIfSet(tree);
    freeIfSet(state->repeatTree);
}

void initAllTrees(DecoderState* state) {
    for (HuffTree190* tree : state->modeTrees190) initTree(tree);
    for (HuffTree66* tree : state->modeTrees66) {
        if (tree != nullptr) initTree(tree);
    }
    initTree(state->halfTree);
    for (HuffTree66* tree : state->runTrees) initTree(tree);
    initTree(state->repeatTree);
}

struct Run {
    DecoderState* state;
    const DecoderIo* io;
    const DecoderOutput* output;
    DecodeReport* report;
};

// Hands a row to the output while the bitmap has room for it.
void deliverRow(Run& run, uint8_t* row) {
    DecoderState* state = run.state;
    const DecoderOutput* out = run.output;
    if (state->rowsDelivered >= out->height) return;
    int32_t flags = kRowFlagsAlways;
    if (state->rowsDelivered == 0) flags += kRowFlagFirst;
    if (uint32_t(state->rowsDelivered) == uint32_t(out->lastRowHeight) - 1u) flags += kRowFlagLast;
    out->deliverRow(out->context, row, flags, state->rowsDelivered);
    ++state->rowsDelivered;
}

int32_t runDecoder(Run& run, const char* fileName) {
    DecoderState* state = run.state;
    const DecoderIo* io = run.io;
    const DecoderOutput* out = run.output;
    DecodeReport* report = run.report;

    // Binary and read-only, with read permission, as the low-level open knows them.
    const int32_t handle = io->open(io->context, fileName, kOpenBinaryReadOnly, kOpenReadPermission);
    if (handle < 0) {
        report->end = kEndOpenFailed;
        return kDecodeOpenFailed;
    }
    uint8_t* header = report->header;
    const int32_t pieces[3][2] = {{0, 4}, {4, 18}, {22, 2}};
    for (const auto& piece : pieces) {
        if (io->read(io->context, handle, header + piece[0], piece[1]) != piece[1]) {
            io->close(io->context, handle);
            report->end = kEndShortHeader;
            return kDecodeShortHeader;
        }
    }
    const uint32_t flags = header[kHeaderFlags];
    const uint32_t variant = headerU16(header + kHeaderVariant);
    out->setOrientation(out->context, orientationFromFlags(flags));
    uint8_t palette[8];
    paletteFromFlags(flags, palette);
    out->setPalette(out->context, palette);

    const uint32_t bytesPerLine = out->bytesPerLine;
    startBitReader(&state->reader, state->reader.inputBuffer, int32_t(5 * bytesPerLine), handle, io);

    uint8_t* buffers[3] = {nullptr, nullptr, nullptr};
    for (uint8_t*& buffer : buffers) {
        buffer = static_cast<uint8_t*>(hostAlloc(bytesPerLine + 1));
        if (buffer == nullptr) {
            for (uint8_t* made : buffers) freeIfSet(made);
            io->close(io->context, handle);
            report->end = kEndNoMemory;
            return kDecodeNoMemory;
        }
    }
    for (uint8_t* buffer : buffers) std::memset(buffer, 0xFF, bytesPerLine + 1);
    // Buffer C is the target of a mask computation of flagged pairs whose result
    // nothing reads; it is made and filled, and the computation is left out.
    uint8_t* currentRow = buffers[0];
    uint8_t* referenceRow = buffers[1];
    // The rows' change lists travel with their rows; the first reference row is all
    // ones, which has no change.
    uint16_t changeLists[2][1 + kChangeListSize];
    changeLists[0][0] = kListGuard;
    changeLists[1][0] = kListGuard;
    ChangeLists lists{changeLists[0] + 1, changeLists[1] + 1};
    const ChangeLists* listed = out->width <= kListedWidth ? &lists : nullptr;
    if (listed != nullptr) listChanges(referenceRow, out->width, lists.reference);
    auto swapRows = [&]() {
        uint8_t* swap = currentRow;
        currentRow = referenceRow;
        referenceRow = swap;
        uint16_t* swapList = lists.current;
        lists.current = lists.reference;
        lists.reference = swapList;
    };

    const RowGeometry geometry{out->width, bytesPerLine, shortEscapesFromFlags(flags), variant};
    const int32_t height = out->height;
    const int32_t heightOdd = height % 2;
    const int32_t half = height / 2;
    const int32_t pairs = heightOdd + half;
    const bool pairFlags = variantHasPairFlags(variant);

    int32_t result = kDecodeOk;
    for (int32_t pairIndex = 0; pairIndex < pairs; ++pairIndex) {
        const bool lastHalfPair = heightOdd != 0 && pairIndex == half;
        const int32_t pairFlag = pairFlags && !lastHalfPair ? readBit(&state->reader) : 0;
        bool secondRow = false;
        bool finished = false;
        for (;;) {
            if (state->reader.endOfData) {
                report->end = kEndDataExhausted;
                if (report->failedRow < 0) report->failedRow = state->rowsDelivered;
                finished = true;
                break;
            }
            const RowOutcome outcome = codeRow(state, currentRow, referenceRow, geometry, listed);
            if (outcome == kRowInvalidMode || outcome == kRowTreeOverflow) {
                report->end = outcome == kRowInvalidMode ? kEndInvalidMode : kEndTreeOverflow;
                report->failedRow = state->rowsDelivered;
                result = kDecodeInvalid;
                finished = true;
                break;
            }
            ++report->rowsCoded;
            if (outcome == kRowOutOfData && report->failedRow < 0) {
                report->failedRow = state->rowsDelivered;
            }
            if (secondRow || lastHalfPair || pairFlag) break;
            // First row of an unflagged pair: deliver it; the second row is coded against it.
            deliverRow(run, currentRow);
            swapRows();
            secondRow = true;
        }
        if (finished) break;
        if (pairFlag) deliverRow(run, currentRow);  // a flagged pair: the same row twice
        deliverRow(run, currentRow);
        if (lastHalfPair) break;
        swapRows();
    }
    if (state->reader.endOfData && report->end == kEndComplete) report->end = kEndDataExhausted;

    for (uint8_t* buffer : buffers) hostFree(buffer);
    io->close(io->context, handle);
    return result;
}

}  // namespace

int32_t decodeImage(const char* fileName, const DecoderIo* io, const DecoderOutput* output,
                    DecodeReport* report) {
    DecodeReport local;
    if (report == nullptr) report = &local;
    std::memset(report, 0, sizeof(*report));
    report->failedRow = -1;

    // A bitmap whose rows the buffers could not hold is refused before anything
    // is allocated or opened: the input buffer is 5 rows and its size a signed count.
    const uint64_t bytesPerLine = output->bytesPerLine;
    if (uint64_t(output->width) > 8 * bytesPerLine || 5 * bytesPerLine > 0x7FFFFFFF) {
        report->end = kEndBadGeometry;
        report->result = kDecodeInvalid;
        return kDecodeInvalid;
    }
    const uint32_t capacity = uint32_t(5 * bytesPerLine);

    DecoderState state;
    std::memset(&state, 0, sizeof(state));
    state.reader.inputBuffer = static_cast<uint8_t*>(hostAlloc(capacity));
    if (state.reader.inputBuffer == nullptr) {
        report->end = kEndNoMemory;
        report->result = kDecodeNoMemory;
        return kDecodeNoMemory;
    }
    std::memset(state.reader.inputBuffer, 0, capacity);
    int32_t result;
    if (!allocateDecoderState(&state)) {
        report->end = kEndNoMemory;
        result = kDecodeNoMemory;
    } else {
        initAllTrees(&state);
        state.mode.pendingMode = kModeVertical0;  // the first pair is decoded in context 4
        state.reader.bytesValid = int32_t(capacity);
        Run run{&state, io, output, report};
        result = runDecoder(run, fileName);
        report->rowsDelivered = state.rowsDelivered;
    }
    releaseDecoderState(&state);
    report->result = result;
    return result;
}

}  // namespace vork::detail
