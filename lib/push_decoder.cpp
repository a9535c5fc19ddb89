// The push decoder: the streaming decode of stream_state.h, fed with the bytes the
// caller pushes instead of pulling them from an input.
//
// The core pulls its bytes in the middle of a row pair and cannot wait there, and
// how many bytes a pair takes has no bound: damaged data can spend any number of
// bits on modes that do not move along the row. So a pair is decoded when the
// bytes held make it likely to be enough, and the decoder's state is kept from a
// point a little back (a snapshot: its trees, rows, input buffer and counters).
// When a pair asks for bytes that have not come, the decode goes back to the
// snapshot and waits for twice the bytes it had; when they are in, it decodes again
// from there, handing out only the rows it had not handed out before. The decode
// is deterministic, so the rows are the same; the core's reads are served whole,
// so it asks for the same pieces as from a file, and every result matches a pull
// decode of the same bytes.
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "lib/push_tuning.h"
#include "lib/stream_state.h"
#include "vork/vork.h"

namespace vork {

namespace detail {

uint64_t& pushStepBytesForTests() {
    static uint64_t bytes = 0;
    return bytes;
}

}  // namespace detail

namespace {

// The core's memory blocks that change as it decodes, each copied whole.
struct Block {
    void* at;
    std::size_t size;
};

// The session itself (with the rows' change lists) and the report are copied as
// they are; these are the blocks they point to. A block added to the decoder's
// state must be added here (the push decoder's tests go back over and over, and
// compare every row with a pull decode).
std::vector<Block> sessionBlocks(detail::DecoderSession& session, uint32_t bytesPerLine) {
    detail::DecoderState& state = session.state;
    std::vector<Block> blocks;
    auto add = [&](void* at, std::size_t size) {
        if (at != nullptr) blocks.push_back({at, size});
    };
    add(state.reader.inputBuffer, std::size_t(5) * bytesPerLine);
    for (uint8_t* buffer : session.buffers) add(buffer, std::size_t(bytesPerLine) + 1);
    for (detail::HuffTree66* tree : state.runTrees) add(tree, sizeof(*tree));
    add(state.repeatTree, sizeof(detail::HuffTree66));
    add(state.halfTree, sizeof(detail::HuffTree66));
    for (detail::HuffTree66* tree : state.modeTrees66) add(tree, sizeof(*tree));
    for (detail::HuffTree190* tree : state.modeTrees190) add(tree, sizeof(*tree));
    return blocks;
}

static_assert(std::is_trivially_copyable_v<detail::DecoderSession> &&
                  std::is_trivially_copyable_v<detail::DecodeReport>,
              "a snapshot copies the session and report as bytes");

}  // namespace

struct PushDecoder::State {
    Decoder::State core;
    detail::PushInput input;
    bool started = false;     // the header was read (core.start ran)
    bool headerGiven = false;

    // The snapshot, and the file offset of the first byte the core had not taken then.
    std::vector<Block> blocks;
    std::vector<uint8_t> saved;
    detail::DecoderSession savedSession{};
    detail::DecodeReport savedReport{};
    uint64_t savedConsumed = 0;
    bool savedStepsDone = false;

    uint32_t rowsHandedOut = 0;  // rows given to the caller; a replay skips them
    uint64_t stepBytes = 0;      // bytes held past the core's before a pair is decoded
    uint64_t resumeAt = 0;       // after going back: the file offset to wait for
    uint64_t snapshotEvery = 0;  // bytes taken by the core between snapshots

    uint32_t bytesPerLine() const { return core.output.bytesPerLine; }

    bool takeSnapshot() {
        try {
            if (blocks.empty()) {
                blocks = sessionBlocks(core.session, bytesPerLine());
                std::size_t total = 0;
                for (const Block& block : blocks) total += block.size;
                saved.resize(total);
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
        uint8_t* to = saved.data();
        for (const Block& block : blocks) {
            std::memcpy(to, block.at, block.size);
            to += block.size;
        }
        std::memcpy(&savedSession, &core.session, sizeof savedSession);
        std::memcpy(&savedReport, &core.report, sizeof savedReport);
        savedConsumed = core.consumed;
        savedStepsDone = core.stepsDone;
        dropBytesBefore(savedConsumed);
        return true;
    }

    void restoreSnapshot() {
        const uint8_t* from = saved.data();
        for (const Block& block : blocks) {
            std::memcpy(block.at, from, block.size);
            from += block.size;
        }
        std::memcpy(&core.session, &savedSession, sizeof savedSession);
        std::memcpy(&core.report, &savedReport, sizeof savedReport);
        core.consumed = savedConsumed;
        core.stepsDone = savedStepsDone;
        core.rowsAtExhaustion = -1;  // only a finished input runs out, and it never goes back
        core.pendingCount = core.pendingNext = 0;
    }

    // The bytes before offset are never read again; they are dropped once they are
    // half the buffer, so that each byte is moved at most once on average.
    void dropBytesBefore(uint64_t offset) {
        std::vector<uint8_t>& bytes = input.bytes;
        input.start += std::size_t(offset - input.base);
        input.base = offset;
        if (input.start > bytes.size() / 2) {
            bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(input.start));
            input.start = 0;
        }
    }

    PushEvent ended() {
        if (input.pushed > core.result.fileSize) core.result.fileSize = input.pushed;
        input.bytes.clear();
        input.bytes.shrink_to_fit();
        input.start = 0;
        return PushEvent::end;
    }

    PushEvent start() {
        started = true;
        core.push = &input;
        if (!core.start() || !core.running) return ended();
        // Two of the core's reads ahead before a pair: enough for any pair of
        // undamaged rows (a read is five rows).
        const uint64_t readSize = uint64_t(5) * bytesPerLine();
        const uint64_t forTests = detail::pushStepBytesForTests();
        stepBytes = forTests != 0 ? forTests : 2 * readSize;
        snapshotEvery = std::max<uint64_t>(4 * readSize, 64 << 10);
        if (!takeSnapshot()) {
            core.finish();
            core.result.end = DecodeEnd::notDecoded;
            core.fail(StatusCode::noMemory, "no memory for the push decoder's snapshot");
            return ended();
        }
        headerGiven = true;
        return PushEvent::header;
    }

    PushEvent next(Row* row) {
        if (!started) {
            if (input.pushed < kHeaderSize && !input.finished) return PushEvent::needsInput;
            return start();
        }
        if (!core.running) return PushEvent::end;
        while (core.pendingNext == core.pendingCount) {
            if (core.stepsDone) {
                core.finish();
                return ended();
            }
            if (!input.finished && (input.pushed < resumeAt ||
                                    input.available(core.consumed) < stepBytes)) {
                return PushEvent::needsInput;
            }
            const bool replaying = uint32_t(core.session.state.rowsDelivered) < rowsHandedOut;
            if (!replaying && core.consumed - savedConsumed >= snapshotEvery) takeSnapshot();
            core.pendingCount = core.pendingNext = 0;
            core.stepsDone = !detail::decoderStep(&core.session);
            if (input.starved) {
                // Back to the snapshot, to go on when twice the bytes held then are in.
                input.starved = false;
                const uint64_t held = input.pushed - savedConsumed;
                resumeAt = savedConsumed + 2 * held + stepBytes;
                restoreSnapshot();
                return PushEvent::needsInput;
            }
            // Rows handed out before going back come again: skip them.
            while (core.pendingNext < core.pendingCount &&
                   core.pendingIndex[core.pendingNext] < rowsHandedOut) {
                ++core.pendingNext;
            }
        }
        core.handOut(row);
        rowsHandedOut = std::max(rowsHandedOut, row->storedIndex + 1);
        return PushEvent::row;
    }
};

PushDecoder::PushDecoder() = default;
PushDecoder::~PushDecoder() = default;
PushDecoder::PushDecoder(PushDecoder&&) noexcept = default;
PushDecoder& PushDecoder::operator=(PushDecoder&&) noexcept = default;

namespace {

const HeaderInfo kNoHeader{};
const DecodeResult kNoResult{};

}  // namespace

Status PushDecoder::open(const DecodeOptions& options) {
    state_.reset();
    if (options.values != PixelValues::paletteIndex && options.values != PixelValues::blackIsOne) {
        return Status::failure(StatusCode::invalidArgument, "unknown pixel values");
    }
    state_.reset(new (std::nothrow) State);
    if (state_ == nullptr) return Status::failure(StatusCode::noMemory, "no memory for a decoder");
    state_->core.options = options;
    state_->core.name = "the input";
    return Status::success();
}

Status PushDecoder::push(const uint8_t* data, std::size_t size) {
    if (state_ == nullptr) return Status::failure(StatusCode::invalidArgument, "no decode is open");
    if (data == nullptr && size != 0) return Status::failure(StatusCode::invalidArgument, "the data is null");
    detail::PushInput& input = state_->input;
    if (input.finished) {
        return Status::failure(StatusCode::invalidArgument, "bytes pushed after the end of the input");
    }
    input.pushed += size;
    if (state_->started && !state_->core.running) {
        // The decode has ended: the file's size still counts them.
        state_->core.result.fileSize = std::max<uint64_t>(state_->core.result.fileSize, input.pushed);
        return Status::success();
    }
    try {
        input.bytes.insert(input.bytes.end(), data, data + size);
    } catch (const std::bad_alloc&) {
        input.pushed -= size;
        return Status::failure(StatusCode::noMemory, "no memory to hold the bytes pushed");
    }
    return Status::success();
}

void PushDecoder::finish() noexcept {
    if (state_ != nullptr) state_->input.finished = true;
}

PushEvent PushDecoder::next(Row* row) {
    if (state_ == nullptr) return PushEvent::end;
    if (row == nullptr) {
        // The decode ends as the caller's fault, not as one that came to its end.
        if (isOpen()) {
            Decoder::State& core = state_->core;
            core.result.end = DecodeEnd::cancelled;
            core.fail(StatusCode::invalidArgument, "the row output is null");
            core.finish();
            core.result.verdict = Verdict::cancelled;
            state_->started = true;
            state_->ended();
        }
        return PushEvent::end;
    }
    return state_->next(row);
}

bool PushDecoder::isOpen() const noexcept {
    return state_ != nullptr && (!state_->started || state_->core.running);
}

bool PushDecoder::headerKnown() const noexcept { return state_ != nullptr && state_->headerGiven; }

const HeaderInfo& PushDecoder::header() const noexcept {
    return state_ != nullptr ? state_->core.result.header : kNoHeader;
}

uint32_t PushDecoder::rowBytes() const noexcept { return state_ != nullptr ? state_->core.rowBytes : 0; }

uint8_t PushDecoder::blankByte() const noexcept {
    return state_ != nullptr && state_->core.invert ? 0x00 : 0xFF;
}

uint32_t PushDecoder::rowsIntact() const noexcept {
    if (state_ == nullptr) return 0;
    const Decoder::State& core = state_->core;
    if (!core.begun) return core.result.rowsIntact;
    const int64_t rows = core.rowsAtExhaustion >= 0 ? core.rowsAtExhaustion : state_->rowsHandedOut;
    return uint32_t(std::max<int64_t>(rows, 0));
}

std::size_t PushDecoder::bufferedBytes() const noexcept {
    return state_ != nullptr ? state_->input.bytes.size() - state_->input.start : 0;
}

Status PushDecoder::status() const {
    if (state_ == nullptr) return Status::failure(StatusCode::invalidArgument, "no decode is open");
    return state_->core.status;
}

const DecodeResult& PushDecoder::result() const noexcept {
    return state_ != nullptr ? state_->core.result : kNoResult;
}

void PushDecoder::close() {
    if (state_ == nullptr) return;
    Decoder::State& core = state_->core;
    if ((core.running || !state_->started) && core.status.ok()) {
        core.result.end = DecodeEnd::cancelled;
        core.fail(StatusCode::cancelled, "closed before the end");
    }
    core.finish();
    state_->started = true;
    state_->ended();
}

}  // namespace vork
