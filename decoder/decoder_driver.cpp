// The frame around the coded image: the state and its trees, the file and its
// header, palette and orientation, and the walk over row pairs. A flag bit ahead
// of a pair (variants 2 and up) marks a pair whose two rows are one row given twice.
#include <cstring>

#include "decoder/decoder.h"
#include "decoder/decoder_session.h"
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

// Hands a row to the output while the bitmap has room for it.
void deliverRow(DecoderSession* session, uint8_t* row) {
    DecoderState* state = &session->state;
    const DecoderOutput* out = session->output;
    if (state->rowsDelivered >= out->height) return;
    int32_t flags = kRowFlagsAlways;
    if (state->rowsDelivered == 0) flags += kRowFlagFirst;
    if (uint32_t(state->rowsDelivered) == uint32_t(out->lastRowHeight) - 1u) flags += kRowFlagLast;
    out->deliverRow(out->context, row, flags, state->rowsDelivered);
    ++state->rowsDelivered;
}

// The row just coded becomes the reference row, with its change list.
void swapRows(DecoderSession* session) {
    uint8_t* swap = session->currentRow;
    session->currentRow = session->referenceRow;
    session->referenceRow = swap;
    uint16_t* swapList = session->lists.current;
    session->lists.current = session->lists.reference;
    session->lists.reference = swapList;
}

int32_t openAndStart(DecoderSession* session, const char* fileName) {
    DecoderState* state = &session->state;
    const DecoderIo* io = session->io;
    const DecoderOutput* out = session->output;
    DecodeReport* report = session->report;

    // Binary and read-only, with read permission, as the low-level open knows them.
    const int32_t handle = io->open(io->context, fileName, kOpenBinaryReadOnly, kOpenReadPermission);
    if (handle < 0) {
        report->end = kEndOpenFailed;
        return kDecodeOpenFailed;
    }
    session->handle = handle;
    uint8_t* header = report->header;
    const int32_t pieces[3][2] = {{0, 4}, {4, 18}, {22, 2}};
    for (const auto& piece : pieces) {
        if (io->read(io->context, handle, header + piece[0], piece[1]) != piece[1]) {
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

    for (uint8_t*& buffer : session->buffers) {
        buffer = static_cast<uint8_t*>(hostAlloc(bytesPerLine + 1));
        if (buffer == nullptr) {
            report->end = kEndNoMemory;
            return kDecodeNoMemory;
        }
    }
    for (uint8_t* buffer : session->buffers) std::memset(buffer, 0xFF, bytesPerLine + 1);
    // Buffer C is the target of a mask computation of flagged pairs whose result
    // nothing reads; it is made and filled, and the computation is left out.
    session->currentRow = session->buffers[0];
    session->referenceRow = session->buffers[1];
    // The rows' change lists travel with their rows; the first reference row is all
    // ones, which has no change.
    session->changeLists[0][0] = kListGuard;
    session->changeLists[1][0] = kListGuard;
    session->lists = ChangeLists{session->changeLists[0] + 1, session->changeLists[1] + 1};
    session->listed = out->width <= kListedWidth ? &session->lists : nullptr;
    if (session->listed != nullptr) {
        listChanges(session->referenceRow, out->width, session->lists.reference);
    }

    session->geometry = RowGeometry{out->width, bytesPerLine, shortEscapesFromFlags(flags), variant};
    const int32_t height = out->height;
    session->half = height / 2;
    session->pairs = height % 2 + session->half;
    session->pairFlags = variantHasPairFlags(variant);
    session->running = session->pairs > 0;
    return kDecodeOk;
}

}  // namespace

int32_t decoderBegin(DecoderSession* session, const char* fileName, const DecoderIo* io,
                     const DecoderOutput* output, DecodeReport* report) {
    std::memset(session, 0, sizeof(*session));
    session->io = io;
    session->output = output;
    session->report = report;
    session->handle = -1;
    std::memset(report, 0, sizeof(*report));
    report->failedRow = -1;
    session->result = kDecodeOk;

    // A bitmap whose rows the buffers could not hold is refused before anything
    // is allocated or opened: the input buffer is 5 rows and its size a signed count.
    const uint64_t bytesPerLine = output->bytesPerLine;
    if (uint64_t(output->width) > 8 * bytesPerLine || 5 * bytesPerLine > 0x7FFFFFFF) {
        report->end = kEndBadGeometry;
        return session->result = kDecodeInvalid;
    }
    const uint32_t capacity = uint32_t(5 * bytesPerLine);

    DecoderState* state = &session->state;
    state->reader.inputBuffer = static_cast<uint8_t*>(hostAlloc(capacity));
    if (state->reader.inputBuffer == nullptr) {
        report->end = kEndNoMemory;
        return session->result = kDecodeNoMemory;
    }
    std::memset(state->reader.inputBuffer, 0, capacity);
    if (!allocateDecoderState(state)) {
        report->end = kEndNoMemory;
        return session->result = kDecodeNoMemory;
    }
    initAllTrees(state);
    state->mode.pendingMode = kModeVertical0;  // the first pair is decoded in context 4
    state->reader.bytesValid = int32_t(capacity);
    return session->result = openAndStart(session, fileName);
}

bool decoderStep(DecoderSession* session) {
    if (!session->running) return false;
    DecoderState* state = &session->state;
    DecodeReport* report = session->report;
    const int32_t pairIndex = session->pairIndex;
    const bool lastHalfPair = session->output->height % 2 != 0 && pairIndex == session->half;
    const int32_t pairFlag = session->pairFlags && !lastHalfPair ? readBit(&state->reader) : 0;
    bool secondRow = false;
    for (;;) {
        if (state->reader.endOfData) {
            report->end = kEndDataExhausted;
            if (report->failedRow < 0) report->failedRow = state->rowsDelivered;
            session->running = false;
            return false;
        }
        const RowOutcome outcome =
            codeRow(state, session->currentRow, session->referenceRow, session->geometry, session->listed);
        if (outcome == kRowInvalidMode || outcome == kRowTreeOverflow) {
            report->end = outcome == kRowInvalidMode ? kEndInvalidMode : kEndTreeOverflow;
            report->failedRow = state->rowsDelivered;
            session->result = kDecodeInvalid;
            session->running = false;
            return false;
        }
        ++report->rowsCoded;
        if (outcome == kRowOutOfData && report->failedRow < 0) {
            report->failedRow = state->rowsDelivered;
        }
        if (secondRow || lastHalfPair || pairFlag) break;
        // First row of an unflagged pair: deliver it; the second row is coded against it.
        deliverRow(session, session->currentRow);
        swapRows(session);
        secondRow = true;
    }
    if (pairFlag) deliverRow(session, session->currentRow);  // a flagged pair: the same row twice
    deliverRow(session, session->currentRow);
    swapRows(session);
    session->pairIndex = pairIndex + 1;
    session->running = !lastHalfPair && session->pairIndex < session->pairs;
    return session->running;
}

int32_t decoderEnd(DecoderSession* session) {
    DecoderState* state = &session->state;
    DecodeReport* report = session->report;
    if (session->handle >= 0) {
        if (session->result == kDecodeOk && state->reader.endOfData && report->end == kEndComplete) {
            report->end = kEndDataExhausted;
        }
        for (uint8_t* buffer : session->buffers) freeIfSet(buffer);
        session->io->close(session->io->context, session->handle);
        session->handle = -1;
    }
    report->rowsDelivered = state->rowsDelivered;
    releaseDecoderState(state);
    std::memset(state, 0, sizeof(*state));
    std::memset(session->buffers, 0, sizeof(session->buffers));
    report->result = session->result;
    session->running = false;
    return session->result;
}

int32_t decodeImage(const char* fileName, const DecoderIo* io, const DecoderOutput* output,
                    DecodeReport* report) {
    DecodeReport local;
    if (report == nullptr) report = &local;
    DecoderSession session;
    if (decoderBegin(&session, fileName, io, output, report) == kDecodeOk) {
        while (decoderStep(&session)) {
        }
    }
    return decoderEnd(&session);
}

}  // namespace vork::detail
