/* Reading and writing VORK bilevel images from C (C99 and later, and C++), and
 * from any language that calls C: the same library as <vork/vork.h>, behind opaque
 * handles, plain structs and integer codes, so that no C++ type crosses it.
 *
 * Every call returns a status (VORK_OK, 0, on success) and none aborts on bad
 * input; the message of the last failure is vork_last_message() for the calls
 * without a handle (per thread) and vork_decoder_message() for a decoder. Every
 * decode settles a verdict, the one vocabulary of all front ends: what the file
 * is (complete, truncated, invalid, not-vork, ...), vork_verdict_name().
 *
 * Pixels are one bit each, the most significant bit of a byte the leftmost pixel,
 * 1 black and 0 white unless the options ask for the file's palette indices; rows
 * top first unless the options keep the file's order. Bits past the width of a
 * row are 0.
 */
#ifndef VORK_VORK_C_H
#define VORK_VORK_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) && !defined(_WIN32)
#define VORK_C_API __attribute__((visibility("default")))
#else
#define VORK_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: vork::StatusCode's values. */
enum {
    VORK_OK = 0,
    VORK_UNREADABLE = 1,        /* the input could not be read */
    VORK_NOT_VORK = 2,          /* no VORK header */
    VORK_INVALID_DATA = 3,      /* invalid coded data, or a header with no image */
    VORK_NO_MEMORY = 4,
    VORK_UNSUPPORTED = 5,       /* the encoder cannot code this image */
    VORK_INVALID_ARGUMENT = 6,
    VORK_CANNOT_WRITE = 7,
    VORK_OVER_MEMORY_LIMIT = 8, /* over max_memory, or over max_pixels */
    VORK_CANCELLED = 9,         /* the row callback asked to stop */
    VORK_TRUNCATED = 10,        /* the input ends inside the header, after the magic */
    /* Not a failure: vork_decoder_push took the bytes and wants more. */
    VORK_NEEDS_INPUT = 100
};

/* Verdicts: vork::Verdict's values. */
enum {
    VORK_VERDICT_COMPLETE = 0,
    VORK_VERDICT_TRUNCATED = 1,
    VORK_VERDICT_INVALID = 2,
    VORK_VERDICT_NOT_VORK = 3,
    VORK_VERDICT_EMPTY = 4,
    VORK_VERDICT_NO_IMAGE = 5,
    VORK_VERDICT_UNREADABLE = 6,
    VORK_VERDICT_NO_MEMORY = 7,
    VORK_VERDICT_OVER_MEMORY_LIMIT = 8,
    VORK_VERDICT_CANCELLED = 9
};

/* "ok", "not-vork", ... and "complete", "truncated", ...; "unknown" for others. */
VORK_C_API const char* vork_status_name(int status);
VORK_C_API const char* vork_verdict_name(int verdict);
/* Nonzero when a decode with this verdict has rows from the file's data to show
 * although the file is damaged (truncated or invalid). */
VORK_C_API int vork_verdict_has_recovered_rows(int verdict);

/* "major.minor.patch" */
VORK_C_API const char* vork_version(void);

/* The message of the last failed call without a handle on this thread; "" after
 * a success. */
VORK_C_API const char* vork_last_message(void);

typedef struct vork_header {
    int is_vork;            /* magic "VORK" and version 1 */
    uint32_t width, height;
    uint32_t version, flags, variant;
    uint32_t image_size;    /* height x width / 8, rows padded to 4 bytes */
    int bottom_up;          /* rows stored bottom row first */
    int black_index;        /* the palette index of black: 0 or 1 */
    uint32_t escape_width;  /* 3 or 6 */
    int pair_flags;         /* a flag bit ahead of every row pair */
    uint32_t row_bytes;     /* ceil(width / 8) */
} vork_header;

/* A row as a decoder hands it out, valid during the callback. */
typedef struct vork_row {
    const uint8_t* pixels;  /* row_bytes bytes */
    uint32_t row_bytes;     /* ceil(width / 8) */
    uint32_t y;             /* the row's place in the image */
    uint32_t stored_index;  /* its place in the file: rows come in this order */
    uint32_t height;        /* rows in the image */
    int intact;             /* decoded wholly from the file's data; 0 for a row the
                               data ran out in, finished with zero bits */
} vork_row;

/* Called with each row as it is decoded, in the order the file stores them.
 * Return 0 to go on, anything else to stop (VORK_CANCELLED). */
typedef int (*vork_row_callback)(void* user_data, const vork_row* row);

typedef struct vork_options {
    int palette_indices;         /* 0: 1 is black; nonzero: bits as stored, palette indices */
    int keep_stored_order;       /* 0: a bottom-up file's rows placed top first */
    int whiten_unrecovered;      /* vork_decode_into: rows the data did not give, white */
    uint64_t max_memory;         /* bytes a decode may allocate; 0 no bound */
    uint64_t max_pixels;         /* width x height a decode may take on; 0 no limit */
    vork_row_callback on_row;    /* decoders: where rows go; may be NULL */
    void* user_data;             /* handed to on_row */
} vork_options;

/* The defaults: 1 is black, top first, no whitening, 256 MiB, 2^30 pixels. */
VORK_C_API void vork_options_init(vork_options* options);

typedef struct vork_result {
    int status;                /* as returned */
    int verdict;               /* what the file is: VORK_VERDICT_... */
    vork_header header;        /* valid when header.width or is_vork is set */
    uint32_t rows_decoded;     /* rows delivered */
    uint32_t rows_intact;      /* rows wholly from the file's data, in stored order */
    int32_t failed_stored_row; /* where the data ended or went invalid, else -1 */
    uint64_t file_size;
    int32_t toolkit_result;    /* what the toolkit's loader returns, for comparisons */
} vork_result;

/* The header fields of a file in memory; returns VORK_OK when the bytes are a VORK
 * header, else VORK_NOT_VORK or VORK_TRUNCATED (out filled as far as it goes). */
VORK_C_API int vork_probe(const uint8_t* data, size_t size, vork_header* out);

/* The whole image, palette applied (1 = black), rows top first, stride bytes
 * apart, into the caller's buffer of at least stride * height bytes (learn the
 * size with vork_probe); returns a status and fills result (which may be NULL).
 * A file whose data ends early returns VORK_OK with the verdict truncated. */
VORK_C_API int vork_decode_into(const uint8_t* data, size_t size, uint8_t* pixels, size_t stride,
                                vork_result* result);
/* The same with options (NULL: defaults; on_row is not used) and the buffer's
 * size, which is checked. */
VORK_C_API int vork_decode_into_with(const uint8_t* data, size_t size, const vork_options* options,
                                     uint8_t* pixels, size_t stride, size_t pixels_size,
                                     vork_result* result);

/* Push decoding: bytes as they arrive; rows come out through options->on_row. */
typedef struct vork_decoder vork_decoder;

/* NULL only when there is no memory or the options are invalid. */
VORK_C_API vork_decoder* vork_decoder_new(const vork_options* options /* NULL: defaults */);
/* Takes the next size bytes and decodes every row they make. Returns
 * VORK_NEEDS_INPUT while the decode goes on, VORK_OK once it has ended well (the
 * bytes after the image are counted and dropped), or the failure it ended with. */
VORK_C_API int vork_decoder_push(vork_decoder* d, const uint8_t* data, size_t size);
/* No more input: decodes the rest and returns the decode's status. */
VORK_C_API int vork_decoder_finish(vork_decoder* d);
/* VORK_OK and the header once it has been read; VORK_NEEDS_INPUT before. */
VORK_C_API int vork_decoder_header(const vork_decoder* d, vork_header* out);
/* The result so far; final once push or finish returned anything but
 * VORK_NEEDS_INPUT. Returns its status. */
VORK_C_API int vork_decoder_result(const vork_decoder* d, vork_result* out);
/* Why the decode failed, in words; "" while it has not. */
VORK_C_API const char* vork_decoder_message(const vork_decoder* d);
VORK_C_API void vork_decoder_free(vork_decoder* d);

/* Damaged pages, shown as every front end shows them: the rows decoded wholly
 * from the file's data as decoded, every other row white.
 *
 * The streaming form of whiten_unrecovered, for a program that drew the rows a
 * decoder handed out as they came (each at row->y): at the end of the decode, the
 * rows [*top, *top + *count) of the image, placed as the decode placed them
 * (keep_stored_order as its options had it), that it must make white of the first
 * rows_received rows it drew, so that its image is the one vork_decode_into_with
 * gives with whiten_unrecovered. The rows it never received are not among them
 * (an image that starts white has them); rows_received = header.height counts
 * them in. A program that draws each row once draws it white when row->intact is
 * 0. Returns VORK_OK, or VORK_INVALID_ARGUMENT for a null pointer. */
VORK_C_API int vork_unrecovered_rows(const vork_result* result, uint32_t rows_received,
                                     int keep_stored_order, uint32_t* top, uint32_t* count);
/* The words of every front end for data that ends early in the coded rows
 * (verdict truncated, status VORK_OK): "data ends early in row 812 of 2200: 812
 * rows complete, 1 partly decoded, the rest left blank". Writes at most size
 * bytes, the NUL included, to text (which may be NULL when size is 0) and returns
 * the length of the whole text, as snprintf does; 0 for a null result. */
VORK_C_API size_t vork_truncation_text(const vork_result* result, char* text, size_t size);

typedef struct vork_encode_options {
    uint32_t variant;       /* 0, 1, or 2 and up (pair flags); default 2 */
    int black_index;        /* the palette index black is stored as: 0 (default) or 1 */
    int bottom_up;          /* store the rows bottom row first */
    uint32_t escape_width;  /* 3 or 6; 0 (the default): 6 only where a run needs it, as in C++ */
} vork_encode_options;

VORK_C_API void vork_encode_options_init(vork_encode_options* options);

/* Encodes width x height pixels (1 = black, rows top first, stride bytes apart)
 * into a new buffer: *out and *out_size, freed with vork_free. options may be NULL. */
VORK_C_API int vork_encode(const uint8_t* pixels, uint32_t width, uint32_t height, size_t stride,
                           const vork_encode_options* options, uint8_t** out, size_t* out_size);
VORK_C_API void vork_free(void* buffer);

#ifdef __cplusplus
}
#endif

#endif
