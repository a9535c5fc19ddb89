#include "decoder/row_coder.h"

#include <cstring>

#include "decoder/huff_decode.h"
#include "decoder/mode_decoder.h"
#include "decoder/row_bits.h"
#include "format/run_spelling.h"

namespace vork::detail {

namespace {

// The digits after a first digit s of 32 or more (an escape to e), out of line:
// most run lengths are below 32.
[[gnu::noinline]] int32_t readLongRunLength(DecoderState* state, HuffTree66** trees, int32_t s,
                                            int32_t shortEscapes) {
    const int32_t e = decodeCounted(trees[1], kSecondDigitEscapeBits, state);
    if (e < 0) return kSymbolRefused;
    if (e < 16) return (s - 32) + 32 * e;
    const int32_t f = decodeCounted(trees[2], shortEscapes ? 3 : 6, state);
    if (f < 0) return kSymbolRefused;
    return (s - 32) + 32 * (e - 16) + 512 * f;
}

// A run length of the horizontal mode: one, two or three symbols from the three
// trees of the run's colour (0-2 for colour 0, 3-5 for colour 1).
inline int32_t readRunLength(DecoderState* state, int32_t runColour, int32_t shortEscapes) {
    HuffTree66** trees = state->runTrees + (runColour ? 3 : 0);
    const int32_t s = decodeCounted(trees[0], kFirstDigitEscapeBits, state);
    if (uint32_t(s) < 32) return s;
    if (s < 0) return kSymbolRefused;
    return readLongRunLength(state, trees, s, shortEscapes);
}

// The two ways of finding b1 and b2 on the reference row; both give the same
// positions. b1 always comes from first, next or afterVertical0 just before.

// Stepping along the reference row's change list. at is the index of b1. Only b1 <
// width asks for the entry after it, so the two entries of width at the end are
// never passed.
struct ListedReference {
    const uint16_t* list;
    const uint16_t* at;

    uint32_t first() {
        at = list;
        return *at;
    }
    // After a step to a0 = b1 with the colour flipped: the change after b1.
    uint32_t afterVertical0(uint32_t, int32_t) { return *++at; }
    uint32_t b2(uint32_t) const { return at[1]; }
    // a0 < width. The change two before b1 is of b1's colour and was not right of the
    // last a0, so none before it is right of this one.
    uint32_t next(uint32_t a0, int32_t colour) {
        const uint16_t* k = at != list ? at - 1 : list;
        while (*k <= a0) ++k;
        // A change to colour at k (even entries are changes to 0): b1 is the one after it.
        if (((uint32_t(k - list) ^ uint32_t(colour)) & 1) == 0) ++k;
        at = k;
        return *k;
    }
};

// Scanning the reference row's bits, for rows too wide for a list.
struct ScannedReference {
    const uint8_t* row;
    uint32_t width;

    uint32_t first() const { return firstB1(row, width); }
    uint32_t afterVertical0(uint32_t a0, int32_t colour) const { return a0 + runOfValue(row, a0, width, colour); }
    uint32_t b2(uint32_t b1) const { return b1 + refRun(row, b1, width); }
    uint32_t next(uint32_t a0, int32_t colour) const { return nextB1(row, a0, colour, width); }
};

// The current row's list, one entry per colour flip at a position below width; two
// flips at one position (a run of length 0) cancel.
struct ListRecorder {
    uint16_t* end;  // after the last entry; end[-1] is the guard while there is none
    uint16_t* list;
    uint32_t width;

    void flip(uint32_t p) {
        if (p >= width) return;
        // list[-1] is a guard that no position equals.
        if (end[-1] == p) {
            --end;
        } else {
            *end++ = uint16_t(p);
        }
    }
    // The flip of a mode 4 step at b1: b1 < width, and right of every earlier flip.
    void flipAtB1(uint32_t b1) { *end++ = uint16_t(b1); }
    void complete() {
        end[0] = uint16_t(width);
        end[1] = uint16_t(width);
    }
    // A row that ended early is listed from its bits, as it stands.
    void incomplete(const uint8_t* row) { listChanges(row, width, list); }
};

struct NoRecorder {
    void flip(uint32_t) {}
    void flipAtB1(uint32_t) {}
    void complete() {}
    void incomplete(const uint8_t*) {}
};

// What a step or a fetch leaves: the row goes on, or it ends with a RowOutcome.
constexpr int32_t kRowGoesOn = -1;

// The row loop. The modes come in the order of the mode stream: what the last row
// left (the rest of a repeat, a carried mode, the second mode of a pair), then pair
// after pair. Where a mode comes from is kept in the place the loop is at, not in
// the mode state: a pair's two modes are two steps in a row, and a mode 11 is a run
// of mode 4 steps, so a step asks no question about its source. The mode state is
// written only where the row ends.
template <typename Reference, typename Recorder>
RowOutcome codeRowWith(DecoderState* state, uint8_t* current, Reference reference, Recorder recorder,
                       const RowGeometry& geometry) {
    const uint32_t width = geometry.width;
    const uint32_t bufferSize = geometry.bytesPerLine + 1;
    ModeState& mode = state->mode;

    std::memset(current, 0, geometry.bytesPerLine);
    uint32_t a0 = 0;
    int32_t colour = 1;
    // The row starts as if a pixel of colour 1 stood before it.
    uint32_t b1 = reference.first();

    // A mode 4 step; true when it ends the row. b1 < width always holds a reference
    // pixel of the colour opposite to colour, so after the flip pixel a0 is of
    // colour, and b1 is simply the end of its run. At the end of the reference a1 is
    // the width: the row ends, and nothing is carried.
    auto vertical0 = [&]() __attribute__((always_inline)) -> bool {
        if (colour) fillRun(current, a0, b1, bufferSize);
        if (b1 == width) return true;
        colour ^= 1;
        a0 = b1;
        recorder.flipAtB1(a0);
        b1 = reference.afterVertical0(a0, colour);
        return false;
    };

    // A step of mode m, 0 to 10: kRowGoesOn, kRowComplete or kRowTreeOverflow.
    auto step = [&](int32_t m) __attribute__((always_inline)) -> int32_t {
        const bool endOfReference = b1 == width;
        if (m == kModeVertical0 && !endOfReference) {
            // The commonest step: close the run right below b1.
            if (colour) fillRun(current, a0, b1, bufferSize);
            colour ^= 1;
            a0 = b1;
            recorder.flipAtB1(a0);
            b1 = reference.afterVertical0(a0, colour);
            return kRowGoesOn;
        }
        if (m < kModeHorizontal) {
            // Vertical: close the run at a1, between 4 right and 4 left of b1.
            const VerticalLanding landing =
                landVertical(m, a0, b1, width, geometry.variant != 0);
            const uint32_t a1 = landing.a1;
            if (landing.carries) {
                mode.carryWaiting = 1;
                mode.carriedMode = m;
            }
            if (colour) fillRun(current, a0, a1, bufferSize);
            colour ^= 1;
            a0 = a1;
            recorder.flip(a0);
        } else if (m == kModeHorizontal) {
            const int32_t r1 = readRunLength(state, colour, geometry.shortEscapes);
            if (r1 < 0) return kRowTreeOverflow;
            if (colour) fillRun(current, a0, a0 + uint32_t(r1), bufferSize);
            a0 += uint32_t(r1);
            recorder.flip(a0);
            uint32_t r2 = uint32_t(readRunLength(state, colour ^ 1, geometry.shortEscapes));
            if (int32_t(r2) < 0) return kRowTreeOverflow;
            if (r2 == 0) r2 = a0 < width ? width - a0 : 0;  // the rest of the row
            if (!colour) fillRun(current, a0, a0 + r2, bufferSize);
            a0 += r2;
            recorder.flip(a0);
        } else {
            // Pass: cover the reference row up to the change after b1; colour stays.
            uint32_t b2;
            if (endOfReference) {
                b2 = width;
                mode.carryWaiting = 1;
                mode.carriedMode = m;
            } else {
                b2 = reference.b2(b1);
            }
            if (colour) fillRun(current, a0, b2, bufferSize);
            a0 = b2;
        }
        if (a0 >= width) return kRowComplete;
        b1 = reference.next(a0, colour);
        return kRowGoesOn;
    };

    // The mode steps still owed by a mode 11, left one at a time: a count that
    // wraps runs on for ever, as it would fetch by fetch. Where the row ends, the
    // rest waits for the next row.
    auto repeat = [&](uint32_t left) __attribute__((always_inline)) -> int32_t {
        while (left != 0) {
            --left;
            if (vertical0()) {
                mode.repeatCount = left;
                return kRowComplete;
            }
        }
        return kRowGoesOn;
    };

    // A mode just fetched. One test on the common path; then, in this order: a
    // mode 11 (its count is read before anything else is looked at), the end of the
    // data (the row ends and the mode is not used), a mode out of range. The data
    // can only have ended where bits were read: at a pair, a count or a horizontal
    // step, and no step of a repeat reads any.
    auto take = [&](int32_t m) __attribute__((always_inline)) -> int32_t {
        if (uint32_t(m) > uint32_t(kMaxMode) || state->reader.endOfData) {
            if (m == kModeRepeat) {
                const int32_t count = decodeRepeatCount(state);
                if (count < 0) return kRowTreeOverflow;
                if (state->reader.endOfData) return kRowOutOfData;
                if (vertical0()) {
                    mode.repeatCount = uint32_t(count) - 1;
                    return kRowComplete;
                }
                return repeat(uint32_t(count) - 1);
            }
            return state->reader.endOfData ? kRowOutOfData : kRowInvalidMode;
        }
        return step(m);
    };

    int32_t end = kRowGoesOn;
    int32_t first = 0;
    int32_t second = 0;
    // What the last row left, in the order of the stream: the rest of a repeat
    // (never beside a carried mode: mode 4 does not carry), the carried mode, the
    // second mode of the last pair. A carried mode with a waiting second mode is
    // taken as the first of a pair.
    if (mode.repeatCount != 0) {
        const uint32_t left = mode.repeatCount;
        mode.repeatCount = 0;
        end = repeat(left);
        if (end != kRowGoesOn) goto rowEnds;
    }
    if (mode.carryWaiting) {
        mode.carryWaiting = 0;
        if (mode.pairPending) {
            first = mode.carriedMode;
            second = mode.pendingMode;
            goto firstOfPair;
        }
        second = mode.carriedMode;
        goto secondOfPair;
    }
    if (mode.pairPending) {
        second = mode.pendingMode;
        goto secondOfPair;
    }
    for (;;) {
        if (!decodePair(state, &first, &second)) {
            mode.pairPending = 1;
            end = kRowTreeOverflow;
            goto rowEnds;
        }
        mode.pendingMode = second;  // the context of the next pair
    firstOfPair:
        end = take(first);
        if (end != kRowGoesOn) {
            mode.pairPending = 1;
            goto rowEnds;
        }
    secondOfPair:
        end = take(second);
        if (end != kRowGoesOn) {
            mode.pairPending = 0;
            goto rowEnds;
        }
    }
rowEnds:
    if (end == kRowComplete) {
        recorder.complete();
    } else {
        recorder.incomplete(current);
    }
    return RowOutcome(end);
}

}  // namespace

RowOutcome codeRow(DecoderState* state, uint8_t* current, const uint8_t* reference,
                   const RowGeometry& geometry, const ChangeLists* lists) {
    if (lists == nullptr) {
        return codeRowWith(state, current, ScannedReference{reference, geometry.width}, NoRecorder{}, geometry);
    }
    return codeRowWith(state, current, ListedReference{lists->reference, lists->reference},
                       ListRecorder{lists->current, lists->current, geometry.width}, geometry);
}

void listChanges(const uint8_t* row, uint32_t width, uint16_t* list) {
    uint32_t count = 0;
    uint32_t p = firstB1(row, width);
    while (p < width) {
        list[count++] = uint16_t(p);
        p += refRun(row, p, width);
    }
    list[count] = uint16_t(width);
    list[count + 1] = uint16_t(width);
}

}  // namespace vork::detail
