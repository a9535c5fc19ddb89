// The Python module vork._vork: probe, decode, the push decoder and encode over
// the C++ library (and the archive layer's calls, archive.cpp).
// Pixels come back as a NumPy array that the decoder writes into row by row (no
// bitmap in between); bytes-like input is read in place through the buffer
// protocol, a file object through the decoder's read function, as the decoder
// asks. The GIL is released while the library works.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "archive.h"
#include "vork/vork.h"

namespace py = pybind11;

namespace {

// The exception of each failure the library reports: all derive from vork.Error
// (a ValueError), each also from the built-in error Python users catch for it.
struct ErrorClass {
    vork::StatusCode code;
    const char* name;  // as vork.<name>
    const char* doc;
    PyObject* alsoBase;  // a second base, or null
    PyObject* type = nullptr;
};

ErrorClass errorClasses[] = {
    {vork::StatusCode::notVork, "vork.NotVorkError",
     "The input is not a VORK file (no magic, another version, no bytes at all).", nullptr},
    {vork::StatusCode::truncated, "vork.TruncatedError",
     "The input ends inside the header, after the magic: a VORK file cut off.", nullptr},
    {vork::StatusCode::invalidData, "vork.InvalidDataError",
     "The coded data is invalid (.result holds the rows before the fault), or the header "
     "gives an image 0 pixels wide or high.", nullptr},
    {vork::StatusCode::unreadable, "vork.UnreadableError",
     "The input could not be read (also an OSError).", PyExc_OSError},
    {vork::StatusCode::noMemory, "vork.NoMemoryError",
     "The image does not fit in memory (also a MemoryError).", PyExc_MemoryError},
    {vork::StatusCode::overMemoryLimit, "vork.OverMemoryLimitError",
     "The image needs more memory than max_memory allows.", nullptr},
    {vork::StatusCode::unsupported, "vork.UnsupportedError",
     "The encoder cannot code this image with these options.", nullptr},
};

// vork.Error, with the library's message, its code name in .code and the file's
// verdict in .verdict.
PyObject* errorType = nullptr;

PyObject* errorTypeFor(vork::StatusCode code) {
    for (const ErrorClass& c : errorClasses) {
        if (c.code == code) return c.type;
    }
    return errorType;
}

struct LibraryError {
    vork::Status status;
    const char* verdict = nullptr;  // the verdict name; null when no file was looked at
    // For invalid data: the decode's dict with the rows recovered, as .result.
    py::object result = py::none();
};

[[noreturn]] void raise(const vork::Status& status, const char* verdict, py::object result = py::none()) {
    throw LibraryError{status, verdict, std::move(result)};
}

// A binary file object read through the decoder's read function: readinto() into
// the decoder's buffer where the object has it, read() otherwise. The decoder runs
// without the GIL; each read takes it. A Python exception in a read ends the
// decode as unreadable and is raised again when the call returns.
struct FileReader {
    py::object readinto;
    py::object read;
    std::unique_ptr<py::error_already_set> error;

    static int64_t call(void* self, uint8_t* buffer, std::size_t count) {
        return static_cast<FileReader*>(self)->fill(buffer, count);
    }

    int64_t fill(uint8_t* buffer, std::size_t count) {
        py::gil_scoped_acquire gil;
        try {
            if (readinto) {
                py::object got = readinto(py::memoryview::from_memory(buffer, py::ssize_t(count)));
                if (got.is_none()) {
                    PyErr_SetString(PyExc_BlockingIOError,
                                    "the file object has no data ready (non-blocking); give a blocking one");
                    throw py::error_already_set();
                }
                if (!PyLong_Check(got.ptr())) throw py::type_error("readinto() must return a count of bytes");
                const auto n = got.cast<int64_t>();
                if (n < 0 || uint64_t(n) > count) throw py::value_error("readinto() returned a bad count");
                return n;
            }
            py::object got = read(count);
            if (!PyBytes_Check(got.ptr())) throw py::type_error("the file object's read() must return bytes");
            const std::string_view bytes(PyBytes_AS_STRING(got.ptr()), std::size_t(PyBytes_GET_SIZE(got.ptr())));
            if (bytes.size() > count) throw py::value_error("read() returned more bytes than asked for");
            std::memcpy(buffer, bytes.data(), bytes.size());
            return int64_t(bytes.size());
        } catch (py::error_already_set& e) {
            if (!error) error = std::make_unique<py::error_already_set>(std::move(e));
        } catch (const py::builtin_exception& e) {  // ours above, and a count that is no int
            if (!error) {
                e.set_error();
                error = std::make_unique<py::error_already_set>();
            }
        } catch (...) {
            // Nothing may leave this function: the decoder that calls it has no
            // exceptions.
            if (!error) {
                PyErr_SetString(PyExc_RuntimeError, "a read from the file object failed");
                error = std::make_unique<py::error_already_set>();
            }
        }
        return -1;
    }

    // Raises the Python exception a read met, if any.
    void rethrow() {
        if (error) {
            py::error_already_set e = std::move(*error);
            error.reset();
            throw e;
        }
    }
};

// What a call reads: a path (str or os.PathLike), a bytes-like object held for the
// call, or a binary file object.
struct Source {
    enum class Kind { path, bytes, file } kind = Kind::bytes;
    std::string path;
    py::buffer_info bytes;
    std::unique_ptr<FileReader> file;
};

// Opening a path raises what open() would (FileNotFoundError, PermissionError,
// IsADirectoryError, ...), before the library is asked: a missing file is an
// OSError to Python users, not a verdict on a file. Only a regular file is opened
// for the check; a FIFO or a device is left to the library's one open, so that no
// writer sees its reader come and go.
[[noreturn]] void raiseErrno(int error, const py::object& name) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

void checkOpens(const py::object& name, const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) raiseErrno(errno, name);
    if (S_ISDIR(info.st_mode)) raiseErrno(EISDIR, name);
    if (!S_ISREG(info.st_mode)) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raiseErrno(errno, name);
    ::close(fd);
}

Source sourceOf(const py::object& source) {
    Source out;
    if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
        py::object os = py::module_::import("os");
        out.kind = Source::Kind::path;
        out.path = os.attr("fsencode")(source).cast<std::string>();
        checkOpens(os.attr("fspath")(source), out.path);
        return out;
    }
    if (!PyObject_CheckBuffer(source.ptr())) {
        if (py::hasattr(source, "readinto") || py::hasattr(source, "read")) {
            out.kind = Source::Kind::file;
            out.file = std::make_unique<FileReader>();
            if (py::hasattr(source, "readinto")) {
                out.file->readinto = source.attr("readinto");
            } else {
                out.file->read = source.attr("read");
            }
            return out;
        }
        throw py::type_error("expected a path, a bytes-like object or a binary file object, not " +
                             std::string(py::str(py::type::of(source).attr("__name__"))));
    }
    out.bytes = py::reinterpret_borrow<py::buffer>(source).request();
    // The library reads size bytes from the pointer on: a strided or reversed view
    // (memoryview(d)[::2], [::-1], a numpy slice) would have it read bytes that are
    // not in the view, or before and past the object.
    if (!PyBuffer_IsContiguous(out.bytes.view(), 'C')) {
        throw py::buffer_error("the bytes must be C-contiguous (not a strided or reversed view); "
                               "bytes(view) makes a contiguous copy");
    }
    return out;
}

const uint8_t* dataOf(const Source& source) { return static_cast<const uint8_t*>(source.bytes.ptr); }
std::size_t sizeOf(const Source& source) {
    return std::size_t(source.bytes.size) * std::size_t(source.bytes.itemsize);
}

const char* orientationName(vork::Orientation o) {
    return o == vork::Orientation::bottomUp ? "bottom-up" : "top-down";
}

py::dict headerDict(const vork::HeaderInfo& h) {
    py::dict d;
    d["is_vork"] = h.isVork;
    d["width"] = h.width;
    d["height"] = h.height;
    d["version"] = h.version;
    d["flags"] = h.flags;
    d["variant"] = h.variant;
    d["image_size"] = h.imageSize;
    d["orientation"] = orientationName(h.orientation);
    d["black_index"] = h.palette == vork::PaletteOrder::blackAtIndex1 ? 1 : 0;
    d["escape_width"] = h.escapeWidth;
    d["pair_flags"] = h.pairFlags;
    d["compression"] = h.compression;
    d["refusal"] = h.refusal;
    return d;
}

const char* endName(vork::DecodeEnd end) {
    switch (end) {
        case vork::DecodeEnd::complete: return "complete";
        case vork::DecodeEnd::dataEnded: return "data-ended";
        case vork::DecodeEnd::invalidData: return "invalid-data";
        case vork::DecodeEnd::notDecoded: return "not-decoded";
        case vork::DecodeEnd::cancelled: return "cancelled";
    }
    return "unknown";
}

// The verdict of a header the probe refused: the probe knows no more of a file.
const char* probeVerdict(const vork::Status& status, uint64_t size) {
    switch (status.code) {
        case vork::StatusCode::truncated: return vork::verdictName(vork::Verdict::truncated);
        case vork::StatusCode::notVork:
            return vork::verdictName(size == 0 ? vork::Verdict::empty : vork::Verdict::notVork);
        default: return vork::verdictName(vork::Verdict::unreadable);
    }
}

py::dict probe(const py::object& sourceObject) {
    Source source = sourceOf(sourceObject);
    vork::HeaderInfo info;
    vork::Status status;
    uint64_t size = 0;
    if (source.kind == Source::Kind::file) {
        // The header only: the file object is left just past it.
        std::string header(vork::kHeaderSize, '\0');
        std::size_t got = 0;
        while (got < header.size()) {
            const int64_t n = source.file->fill(reinterpret_cast<uint8_t*>(&header[got]), header.size() - got);
            if (n <= 0) break;
            got += std::size_t(n);
        }
        source.file->rethrow();
        size = got;
        status = vork::probeBuffer(reinterpret_cast<const uint8_t*>(header.data()), got, &info);
    } else if (source.kind == Source::Kind::path) {
        py::gil_scoped_release release;
        status = vork::probeFile(source.path, &info);
        struct stat file;
        size = ::stat(source.path.c_str(), &file) == 0 ? uint64_t(file.st_size) : 1;
    } else {
        size = sizeOf(source);
        status = vork::probeBuffer(dataOf(source), sizeOf(source), &info);
    }
    if (!status) raise(status, probeVerdict(status, size));
    return headerDict(info);
}

// Bits of a packed row to one byte per pixel (1 black or index 1, 0 else).
// A row of `width` bytes whose first ceil(width / 8) bytes hold it packed, made one
// byte a pixel in place: from the right, where byte i / 8 is still unread when
// pixel i is written (i / 8 < i for every pixel after the first).
void unpackRowInPlace(uint8_t* row, uint32_t width) {
    static const struct Table {
        uint8_t bits[256][8];
        Table() {
            for (int v = 0; v < 256; ++v) {
                for (int b = 0; b < 8; ++b) bits[v][b] = uint8_t((v >> (7 - b)) & 1);
            }
        }
    } table;
    const uint32_t whole = width / 8;
    for (uint32_t x = width; x-- > whole * 8;) row[x] = table.bits[row[x / 8]][x % 8];
    // A whole byte's eight pixels from its own place: for i >= 1, 8 * i > i, so the
    // bytes written lie past every byte still to be read.
    for (uint32_t i = whole; i-- > 1;) std::memcpy(row + 8 * i, table.bits[row[i]], 8);
    if (whole > 0) {
        uint8_t first[8];
        std::memcpy(first, table.bits[row[0]], 8);
        std::memcpy(row, first, 8);
    }
}

// The decode's fields of a result, as decode's dict has them (pixels aside).
void addResultFields(py::dict& d, const vork::DecodeResult& r) {
    d["width"] = r.header.width;
    d["height"] = r.header.height;
    d["verdict"] = vork::verdictName(r.verdict);
    d["end"] = endName(r.end);
    d["truncated"] = r.truncated();
    d["rows_decoded"] = r.rowsDecoded;
    d["rows_intact"] = r.rowsIntact;
    d["failed_stored_row"] = r.failedStoredRow;
    d["toolkit_result"] = r.toolkitResult;
    d["header"] = headerDict(r.header);
}

// The fields the damage rule and its words read, from a result as decode and
// PushDecoder.result() give it (a record or a dict).
vork::DecodeResult damageFields(const py::handle& fields) {
    vork::DecodeResult r;
    r.header.height = fields["height"].cast<uint32_t>();
    const bool bottomUp =
        fields["header"]["orientation"].cast<std::string>() == orientationName(vork::Orientation::bottomUp);
    r.header.orientation = bottomUp ? vork::Orientation::bottomUp : vork::Orientation::topDown;
    r.rowsDecoded = fields["rows_decoded"].cast<uint32_t>();
    r.rowsIntact = fields["rows_intact"].cast<uint32_t>();
    return r;
}

// The words every front end gives a page whose data ends early in the coded rows.
std::string truncationText(const py::handle& result) { return vork::truncationText(damageFields(result)); }

// The rows of a damaged page to paint white, in display order: (top, count).
std::pair<uint32_t, uint32_t> unrecoveredRows(const py::handle& result, uint32_t rowsReceived,
                                              bool applyOrientation) {
    const vork::RowBand band = vork::unrecoveredRows(damageFields(result), rowsReceived, applyOrientation);
    return {band.top, band.count};
}

py::dict decode(const py::object& sourceObject, bool packed, bool paletteIndex, bool orient,
                uint64_t maxMemory, bool whiten) {
    Source source = sourceOf(sourceObject);
    vork::DecodeOptions options;
    options.values = paletteIndex ? vork::PixelValues::paletteIndex : vork::PixelValues::blackIsOne;
    options.applyOrientation = orient;
    options.maxMemory = maxMemory;
    options.whitenUnrecovered = whiten;

    vork::Decoder decoder;
    vork::Status opened;
    {
        py::gil_scoped_release release;
        switch (source.kind) {
            case Source::Kind::path: opened = decoder.openFile(source.path, options); break;
            case Source::Kind::bytes: opened = decoder.openMemory(dataOf(source), sizeOf(source), options); break;
            case Source::Kind::file: opened = decoder.openReader(&FileReader::call, source.file.get(), options); break;
        }
    }
    if (source.file) source.file->rethrow();
    if (!opened) raise(opened, vork::verdictName(decoder.result().verdict));
    const vork::HeaderInfo header = decoder.header();
    const uint32_t rowBytes = decoder.rowBytes();
    // The array is the bitmap: the maxMemory bound covers it as it would the
    // library's own (one byte per pixel when unpacked).
    const uint64_t arrayBytes = uint64_t(packed ? rowBytes : header.width) * header.height;
    if (maxMemory != 0 && arrayBytes > maxMemory) {
        decoder.close();
        raise(vork::Status::failure(vork::StatusCode::overMemoryLimit,
                                    "a " + std::to_string(header.width) + " x " +
                                        std::to_string(header.height) +
                                        " array needs more than the memory limit"),
              vork::verdictName(vork::Verdict::overMemoryLimit));
    }
    py::array pixels = packed ? py::array(py::dtype("uint8"), {header.height, rowBytes})
                              : py::array(py::dtype("bool"), {header.height, header.width});
    uint8_t* base = static_cast<uint8_t*>(pixels.mutable_data());
    const std::size_t rowStride = packed ? rowBytes : header.width;
    vork::Status status;
    {
        py::gil_scoped_release release;
        // The library places the rows in the array's memory (blank where the data
        // never reached, white where not recovered with whiten); a bool array is
        // then widened in place, a byte a pixel.
        status = decoder.decodeInto(base, rowStride, rowStride * header.height);
        if (!packed) {
            for (uint32_t y = 0; y < header.height; ++y) unpackRowInPlace(base + y * rowStride, header.width);
        }
    }
    if (source.file) source.file->rethrow();
    const vork::DecodeResult& r = decoder.result();
    py::dict d;
    addResultFields(d, r);
    d["pixels"] = pixels;
    // Invalid data raises, with the rows before the fault in the error's .result.
    if (!status) {
        raise(status, vork::verdictName(r.verdict),
              r.end == vork::DecodeEnd::invalidData ? py::object(d) : py::object(py::none()));
    }
    return d;
}

// vork.PushDecoder: the library's push decoder for bytes that come when they do
// (Pillow's feed, a socket). push() takes a copy of the next bytes, read_rows()
// gives the packed rows they make, in the order the file stores them. One thread
// at a time: a second one entering while the GIL is released is refused, not
// raced.
class PushDecoderObject {
public:
    PushDecoderObject(bool paletteIndex, uint64_t maxMemory) {
        vork::DecodeOptions options;
        options.values = paletteIndex ? vork::PixelValues::paletteIndex : vork::PixelValues::blackIsOne;
        options.applyOrientation = false;  // rows go out in stored order; the caller places them
        options.maxMemory = maxMemory;
        const vork::Status opened = decoder_.open(options);
        if (!opened) raise(opened, nullptr);
    }

    void push(const py::buffer& data) {
        const py::buffer_info bytes = data.request();
        if (!PyBuffer_IsContiguous(bytes.view(), 'C')) {
            throw py::buffer_error("the bytes must be C-contiguous (not a strided or reversed view)");
        }
        Busy busy(this);
        vork::Status pushed;
        {
            py::gil_scoped_release release;
            pushed = decoder_.push(static_cast<const uint8_t*>(bytes.ptr),
                                   std::size_t(bytes.size) * std::size_t(bytes.itemsize));
        }
        if (!pushed) raise(pushed, nullptr);
    }

    void finish() {
        Busy busy(this);
        decoder_.finish();
    }

    // Whole rows, rowBytes() each, as many as the bytes so far make and maxBytes
    // holds (one at least); empty when they make no more (push more, or finish)
    // or at the end of the decode.
    py::bytes readRows(std::size_t maxBytes) {
        Busy busy(this);
        std::string rows;
        {
            py::gil_scoped_release release;
            vork::Row row;
            while (!ended_) {
                const std::size_t rowBytes = decoder_.rowBytes();
                if (rowBytes != 0 && !rows.empty() && rows.size() + rowBytes > maxBytes) break;
                const vork::PushEvent event = decoder_.next(&row);
                if (event == vork::PushEvent::needsInput) break;
                if (event == vork::PushEvent::end) ended_ = true;
                if (event == vork::PushEvent::row) {
                    rows.append(reinterpret_cast<const char*>(row.pixels), rowBytes);
                    ++rowsRead_;
                }
            }
        }
        return py::bytes(rows);
    }

    py::object header() const {
        notBusy();
        return decoder_.headerKnown() ? py::object(headerDict(decoder_.header())) : py::object(py::none());
    }
    uint32_t rowBytes() const {
        notBusy();
        return decoder_.rowBytes();
    }
    uint32_t rowsRead() const {
        notBusy();
        return rowsRead_;
    }
    uint32_t rowsIntact() const {
        notBusy();
        return decoder_.rowsIntact();
    }
    bool ended() const {
        notBusy();
        return ended_;
    }

    py::dict result() const {
        notBusy();
        py::dict d;
        addResultFields(d, decoder_.result());
        return d;
    }

    // Raises the library's error when the decode failed; a cut-off file is no
    // error (its verdict is "truncated"). Invalid data's error holds the result.
    void check() const {
        notBusy();
        const vork::Status status = decoder_.status();
        if (status) return;
        const vork::DecodeResult& r = decoder_.result();
        const bool rows = decoder_.headerKnown() && r.end == vork::DecodeEnd::invalidData;
        raise(status, vork::verdictName(r.verdict), rows ? py::object(result()) : py::object(py::none()));
    }

    void close() {
        Busy busy(this);
        decoder_.close();
        ended_ = true;
    }

private:
    // Every call checks, the ones that release the GIL mark the decoder busy.
    void notBusy() const {
        if (busy_) throw std::runtime_error("the PushDecoder is in use by another thread");
    }
    struct Busy {
        PushDecoderObject* self;
        explicit Busy(PushDecoderObject* s) : self(s) {
            self->notBusy();
            self->busy_ = true;
        }
        ~Busy() { self->busy_ = false; }
    };

    vork::PushDecoder decoder_;
    bool ended_ = false;
    bool busy_ = false;  // set and read with the GIL held
    uint32_t rowsRead_ = 0;
};

py::bytes encode(const py::object& imageObject, uint32_t variant, int blackIndex, bool bottomUp,
                 uint32_t escapeWidth) {
    // A bool array, True black: vork.encode turns other arrays into one by its
    // documented rule. Contiguous, its bytes are 0 and 1 (no copy when it is so already).
    py::object numpy = py::module_::import("numpy");
    if (!py::isinstance<py::array>(imageObject) ||
        !py::reinterpret_borrow<py::array>(imageObject).dtype().is(py::dtype::of<bool>())) {
        throw py::type_error("expected a bool array (True black)");
    }
    py::array asBool = numpy.attr("ascontiguousarray")(imageObject);
    if (asBool.ndim() != 2) throw py::value_error("expected a 2-D array (rows, columns)");
    const uint64_t height = uint64_t(asBool.shape(0)), width = uint64_t(asBool.shape(1));
    if (width > 0xFFFFFFFFu || height > 0xFFFFFFFFu) throw py::value_error("array too large");
    py::array_t<uint8_t> bytes = asBool.attr("view")("uint8");
    if (blackIndex != 0 && blackIndex != 1) throw py::value_error("black_index must be 0 or 1");
    vork::EncodeOptions options;
    options.variant = variant;
    options.palette = blackIndex == 1 ? vork::PaletteOrder::blackAtIndex1 : vork::PaletteOrder::blackAtIndex0;
    options.orientation = bottomUp ? vork::Orientation::bottomUp : vork::Orientation::topDown;
    options.escapeWidth = escapeWidth;
    std::vector<uint8_t> out;
    vork::Status status;
    {
        py::gil_scoped_release release;
        vork::Bitmap bitmap;
        status = vork::makeBitmap(uint32_t(width), uint32_t(height), 1, &bitmap);
        if (status) {
            const uint8_t* in = bytes.data();
            for (uint32_t y = 0; y < height; ++y) {
                uint8_t* row = bitmap.row(y);
                const uint8_t* src = in + std::size_t(y) * width;
                for (uint32_t x = 0; x < width; ++x) {
                    if (src[x]) row[x / 8] |= uint8_t(0x80 >> (x % 8));
                }
            }
            status = vork::encode(bitmap, options, &out);
        }
    }
    if (!status) raise(status, nullptr);
    return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace

PYBIND11_MODULE(_vork, m) {
    m.doc() = "VORK bilevel images over the C++ library; the package vork is its interface.";
    errorType = PyErr_NewExceptionWithDoc(
        "vork.Error",
        "A failure the library reported: .code names it (\"not-vork\", \"invalid-data\", ...), "
        ".verdict the file's state (\"not-vork\", \"empty\", \"truncated\", ...; None when no "
        "file was looked at), .result the rows recovered from invalid data (else None).",
        PyExc_ValueError, nullptr);
    if (errorType == nullptr) throw py::error_already_set();
    m.attr("Error") = py::handle(errorType);
    for (ErrorClass& c : errorClasses) {
        py::tuple bases = c.alsoBase != nullptr ? py::make_tuple(py::handle(errorType), py::handle(c.alsoBase))
                                                : py::make_tuple(py::handle(errorType));
        c.type = PyErr_NewExceptionWithDoc(c.name, c.doc, bases.ptr(), nullptr);
        if (c.type == nullptr) throw py::error_already_set();
        m.attr(std::strchr(c.name, '.') + 1) = py::handle(c.type);
    }
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const LibraryError& e) {
            PyObject* type = errorTypeFor(e.status.code);
            py::object error = py::reinterpret_steal<py::object>(
                PyObject_CallFunction(type, "s", e.status.message.c_str()));
            if (!error) return;
            error.attr("code") = vork::statusCodeName(e.status.code);
            error.attr("verdict") = e.verdict != nullptr ? py::object(py::str(e.verdict)) : py::object(py::none());
            error.attr("result") = e.result;
            PyErr_SetObject(type, error.ptr());
        }
    });
    m.attr("__version__") = vork::versionString();
    m.attr("DEFAULT_MAX_MEMORY") = vork::kDefaultMaxMemory;
    // Documented where users read them: vork/__init__.py and vork/__init__.pyi.
    m.def("probe", &probe, py::arg("source"));
    m.def("decode", &decode, py::arg("source"), py::kw_only(), py::arg("packed") = false,
          py::arg("palette_index") = false, py::arg("orient") = true,
          py::arg("max_memory") = vork::kDefaultMaxMemory, py::arg("whiten_unrecovered") = false);
    m.def("encode", &encode, py::arg("image"), py::kw_only(), py::arg("variant") = 2,
          py::arg("black_index") = 0, py::arg("bottom_up") = false, py::arg("escape_width") = 3);
    // The damage rule and its words, for the Pillow plugin (vork/pillow.py).
    m.def("truncation_text", &truncationText, py::arg("result"));
    m.def("unrecovered_rows", &unrecoveredRows, py::arg("result"), py::arg("rows_received"),
          py::arg("apply_orientation") = true);
    py::class_<PushDecoderObject>(m, "PushDecoder")
        .def(py::init<bool, uint64_t>(), py::kw_only(), py::arg("palette_index") = false,
             py::arg("max_memory") = vork::kDefaultMaxMemory)
        .def("push", &PushDecoderObject::push, py::arg("data"))
        .def("finish", &PushDecoderObject::finish)
        .def("read_rows", &PushDecoderObject::readRows, py::arg("max_bytes") = std::size_t(1) << 20)
        .def("result", &PushDecoderObject::result)
        .def("check", &PushDecoderObject::check)
        .def("close", &PushDecoderObject::close)
        .def_property_readonly("header", &PushDecoderObject::header)
        .def_property_readonly("row_bytes", &PushDecoderObject::rowBytes)
        .def_property_readonly("rows_read", &PushDecoderObject::rowsRead)
        .def_property_readonly("rows_intact", &PushDecoderObject::rowsIntact)
        .def_property_readonly("ended", &PushDecoderObject::ended);
    bindArchive(m);
}
