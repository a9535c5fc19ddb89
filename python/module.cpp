// The Python module vork._vork: probe, decode and encode over the C++ library.
// Pixels come back as a NumPy array that the decoder writes into row by row (no
// bitmap in between); bytes-like input is read in place through the buffer
// protocol. The GIL is released while the library works.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vork/vork.h"

namespace py = pybind11;

namespace {

// vork.Error, with the library's message and its code name in .code.
PyObject* errorType = nullptr;

struct LibraryError {
    vork::Status status;
    // For invalid data: the decode's dict with the rows recovered, as .result.
    py::object result = py::none();
};

[[noreturn]] void raise(const vork::Status& status, py::object result = py::none()) {
    throw LibraryError{status, std::move(result)};
}

// A path (str or os.PathLike) or a bytes-like object held for the call.
struct Source {
    bool isPath = false;
    std::string path;
    py::buffer_info bytes;
};

Source sourceOf(const py::object& source) {
    Source out;
    py::object os = py::module_::import("os");
    if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
        py::object path = os.attr("fsencode")(source);
        out.isPath = true;
        out.path = path.cast<std::string>();
        return out;
    }
    if (!PyObject_CheckBuffer(source.ptr())) {
        throw py::type_error("expected a path or a bytes-like object, not " +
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

py::dict probe(const py::object& sourceObject) {
    Source source = sourceOf(sourceObject);
    vork::HeaderInfo info;
    vork::Status status;
    {
        py::gil_scoped_release release;
        status = source.isPath ? vork::probeFile(source.path, &info)
                               : vork::probeBuffer(dataOf(source), sizeOf(source), &info);
    }
    if (!status) raise(status);
    return headerDict(info);
}

// Bits of a packed row to one byte per pixel (1 black or index 1, 0 else).
void unpackRow(const uint8_t* packed, uint32_t width, uint8_t* out) {
    static const struct Table {
        uint8_t bits[256][8];
        Table() {
            for (int v = 0; v < 256; ++v) {
                for (int b = 0; b < 8; ++b) bits[v][b] = uint8_t((v >> (7 - b)) & 1);
            }
        }
    } table;
    const uint32_t whole = width / 8;
    for (uint32_t i = 0; i < whole; ++i) std::memcpy(out + 8 * i, table.bits[packed[i]], 8);
    for (uint32_t x = whole * 8; x < width; ++x) out[x] = table.bits[packed[x / 8]][x % 8];
}

// White in the array's values: 0 once the palette is applied; as palette indices,
// the index the file gives white.
uint8_t whiteByte(const vork::HeaderInfo& header, bool paletteIndex) {
    if (!paletteIndex) return 0x00;
    return header.palette == vork::PaletteOrder::blackAtIndex1 ? 0x00 : 0xFF;
}

// What DecodeOptions::whitenUnrecovered does to a whole-image decode, done to the
// array the rows were streamed into: the stored rows from rowsIntact on (the row
// the data ran out or went wrong in, and every later one) made white.
void whitenUnrecovered(const vork::DecodeResult& result, bool paletteIndex, bool orient, bool packed,
                       uint8_t* base, std::size_t rowStride) {
    const vork::HeaderInfo& header = result.header;
    const bool flipped = orient && header.orientation == vork::Orientation::bottomUp;
    const uint8_t white = whiteByte(header, paletteIndex);
    const uint32_t rowBytes = (header.width + 7) / 8;
    const uint8_t spare = header.width % 8 == 0 ? 0xFF : uint8_t(0xFF << (8 - header.width % 8));
    for (uint32_t stored = std::min(result.rowsIntact, header.height); stored < header.height; ++stored) {
        uint8_t* row = base + std::size_t(flipped ? header.height - 1 - stored : stored) * rowStride;
        if (packed) {
            std::memset(row, white, rowBytes);
            row[rowBytes - 1] &= spare;
        } else {
            std::memset(row, white & 1, header.width);
        }
    }
}

py::dict decode(const py::object& sourceObject, bool packed, bool paletteIndex, bool orient,
                uint64_t maxMemory, bool whiten) {
    Source source = sourceOf(sourceObject);
    vork::DecodeOptions options;
    options.values = paletteIndex ? vork::PixelValues::paletteIndex : vork::PixelValues::blackIsOne;
    options.applyOrientation = orient;
    options.maxMemory = maxMemory;

    vork::Decoder decoder;
    vork::Status opened;
    {
        py::gil_scoped_release release;
        opened = source.isPath ? decoder.openFile(source.path, options)
                               : decoder.openMemory(dataOf(source), sizeOf(source), options);
    }
    if (!opened) raise(opened);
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
                                        " array needs more than the memory limit"));
    }
    py::array pixels = packed ? py::array(py::dtype("uint8"), {header.height, rowBytes})
                              : py::array(py::dtype("bool"), {header.height, header.width});
    uint8_t* base = static_cast<uint8_t*>(pixels.mutable_data());
    const std::size_t rowStride = packed ? rowBytes : header.width;
    {
        py::gil_scoped_release release;
        // Rows the data never reaches hold the blank value.
        const uint8_t blank = decoder.blankByte();
        if (packed) {
            std::memset(base, blank, rowStride * header.height);
            if (header.width % 8 != 0) {
                const uint8_t spare = uint8_t(0xFF << (8 - header.width % 8));
                for (uint32_t y = 0; y < header.height; ++y) base[y * rowStride + rowBytes - 1] &= spare;
            }
        } else {
            std::memset(base, blank & 1, rowStride * header.height);
        }
        vork::Row row;
        while (decoder.nextRow(&row)) {
            uint8_t* out = base + std::size_t(row.y) * rowStride;
            if (packed) {
                std::memcpy(out, row.pixels, rowBytes);
            } else {
                unpackRow(row.pixels, header.width, out);
            }
        }
        if (whiten && header.width > 0) {
            whitenUnrecovered(decoder.result(), paletteIndex, orient, packed, base, rowStride);
        }
    }
    const vork::Status status = decoder.status();
    const vork::DecodeResult& r = decoder.result();
    py::dict d;
    d["width"] = header.width;
    d["height"] = header.height;
    d["pixels"] = pixels;
    d["end"] = endName(r.end);
    d["truncated"] = r.truncated();
    d["rows_decoded"] = r.rowsDecoded;
    d["rows_intact"] = r.rowsIntact;
    d["failed_stored_row"] = r.failedStoredRow;
    d["toolkit_result"] = r.toolkitResult;
    d["header"] = headerDict(header);
    // Invalid data raises, with the rows before the fault in the error's .result.
    if (!status) raise(status, r.end == vork::DecodeEnd::invalidData ? py::object(d) : py::object(py::none()));
    return d;
}

py::bytes encode(const py::object& imageObject, uint32_t variant, int blackIndex, bool bottomUp,
                 uint32_t escapeWidth) {
    // Anything NumPy can make a 2-D array of; non-zero (or True) is black. As bool
    // and contiguous, its bytes are 0 and 1 (no copy when it is so already).
    py::object numpy = py::module_::import("numpy");
    py::array asBool = numpy.attr("ascontiguousarray")(imageObject, py::arg("dtype") = "bool");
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
    if (!status) raise(status);
    return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace

PYBIND11_MODULE(_vork, m) {
    m.doc() = "VORK bilevel images: probe, decode and encode (the C++ library underneath)";
    errorType = PyErr_NewExceptionWithDoc(
        "vork.Error", "A failure the library reported; .code names it (\"not-vork\", ...).",
        PyExc_ValueError, nullptr);
    m.attr("Error") = py::handle(errorType);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const LibraryError& e) {
            py::object error = py::reinterpret_steal<py::object>(
                PyObject_CallFunction(errorType, "s", e.status.message.c_str()));
            if (!error) return;
            error.attr("code") = vork::statusCodeName(e.status.code);
            error.attr("result") = e.result;
            PyErr_SetObject(errorType, error.ptr());
        }
    });
    m.attr("__version__") = vork::versionString();
    m.attr("DEFAULT_MAX_MEMORY") = vork::kDefaultMaxMemory;
    m.def("probe", &probe, py::arg("source"),
          "The header of a VORK file (a path or bytes) as a dict; raises Error when it is "
          "shorter than 24 bytes or unreadable.");
    m.def("decode", &decode, py::arg("source"), py::kw_only(), py::arg("packed") = false,
          py::arg("palette_index") = false, py::arg("orient") = true,
          py::arg("max_memory") = vork::kDefaultMaxMemory, py::arg("whiten_unrecovered") = true,
          "Decodes a VORK file (a path or bytes) into a dict: width, height, pixels (a "
          "height x width bool array, True black; or with packed=True a uint8 array of "
          "rows of packed bits, most significant bit leftmost), end, truncated and the "
          "rest of the verdict. The rows of a damaged file from rows_intact on (as stored) "
          "are white unless whiten_unrecovered=False, which leaves what the decoder gave "
          "(palette index 1, black in some files). Raises Error for files that are not "
          "VORK, invalid data (its .result holds the dict with the rows recovered), an "
          "unreadable file or one over max_memory; BufferError for bytes that are not "
          "C-contiguous.");
    m.def("encode", &encode, py::arg("image"), py::kw_only(), py::arg("variant") = 2,
          py::arg("black_index") = 0, py::arg("bottom_up") = false, py::arg("escape_width") = 3,
          "Encodes a 2-D array (non-zero is black) into the bytes of a VORK file.");
}
