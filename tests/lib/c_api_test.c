/* The C API from C: encode, probe, decode into a buffer with a stride, push
 * decoding in pieces with a row callback, cut-off and foreign files, cancelling
 * and misuse. Compiled as C99; exits 0 when every check holds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vork/vork_c.h"

static int failures = 0;

#define CHECK(condition)                                                   \
    do {                                                                   \
        if (!(condition)) {                                                \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

enum { kWidth = 203, kHeight = 77, kRowBytes = (kWidth + 7) / 8, kStride = 32 };

/* Rows collected from a push decode, by their place in the image. */
struct collected {
    uint8_t pixels[kRowBytes * kHeight];
    uint32_t rows;
    uint32_t intact;     /* rows the callback was told are intact */
    uint32_t stop_after; /* 0: never stop */
};

static int on_row(void* user_data, const vork_row* row) {
    struct collected* c = (struct collected*)user_data;
    CHECK(row->row_bytes == kRowBytes);
    CHECK(row->height == kHeight);
    CHECK(row->stored_index == c->rows);
    if (row->y < kHeight) memcpy(c->pixels + (size_t)row->y * kRowBytes, row->pixels, row->row_bytes);
    ++c->rows;
    c->intact += row->intact != 0;
    return c->stop_after != 0 && c->rows == c->stop_after;
}

/* Pushes size bytes in pieces of piece; returns what the last push or finish said. */
static int push_all(vork_decoder* d, const uint8_t* data, size_t size, size_t piece) {
    size_t at;
    int status = VORK_NEEDS_INPUT;
    for (at = 0; at < size && status == VORK_NEEDS_INPUT; at += piece) {
        status = vork_decoder_push(d, data + at, size - at < piece ? size - at : piece);
    }
    if (status == VORK_NEEDS_INPUT) status = vork_decoder_finish(d);
    return status;
}

int main(void) {
    uint8_t image[kRowBytes * kHeight];
    uint8_t* coded = NULL;
    size_t coded_size = 0;
    uint32_t x, y;
    vork_header header;
    vork_result result;
    vork_options options;
    vork_encode_options encode_options;
    struct collected c;
    vork_decoder* d;
    static uint8_t strided[kStride * kHeight];
    const uint8_t foreign[30] = "this is not a VORK file at all";

    CHECK(strlen(vork_version()) >= 5);
    CHECK(strcmp(vork_status_name(VORK_NOT_VORK), "not-vork") == 0);
    CHECK(strcmp(vork_verdict_name(VORK_VERDICT_NO_IMAGE), "no-image") == 0);
    CHECK(strcmp(vork_verdict_name(42), "unknown") == 0);

    /* A page of diagonal bands, bottom-up and black at index 1 in the file. */
    memset(image, 0, sizeof image);
    for (y = 0; y < kHeight; ++y) {
        for (x = 0; x < kWidth; ++x) {
            if ((x + 2 * y) % 23 < 9) image[y * kRowBytes + x / 8] |= (uint8_t)(0x80 >> (x % 8));
        }
    }
    vork_encode_options_init(&encode_options);
    encode_options.bottom_up = 1;
    encode_options.black_index = 1;
    CHECK(vork_encode(image, kWidth, kHeight, kRowBytes, &encode_options, &coded, &coded_size) == VORK_OK);
    CHECK(coded != NULL && coded_size > 24);

    CHECK(vork_probe(coded, coded_size, &header) == VORK_OK);
    CHECK(header.is_vork && header.width == kWidth && header.height == kHeight);
    CHECK(header.bottom_up == 1 && header.black_index == 1 && header.row_bytes == kRowBytes);

    /* Into a buffer with a stride: the rows top first, the bytes between them untouched. */
    memset(strided, 0xA5, sizeof strided);
    CHECK(vork_decode_into(coded, coded_size, strided, kStride, &result) == VORK_OK);
    CHECK(result.status == VORK_OK && result.verdict == VORK_VERDICT_COMPLETE);
    CHECK(result.rows_intact == kHeight && result.file_size == coded_size);
    for (y = 0; y < kHeight; ++y) {
        CHECK(memcmp(strided + y * kStride, image + y * kRowBytes, kRowBytes) == 0);
        CHECK(strided[y * kStride + kRowBytes] == 0xA5);
    }
    CHECK(vork_decode_into_with(coded, coded_size, NULL, strided, kStride, kStride * kHeight - 7, &result) ==
          VORK_INVALID_ARGUMENT);
    CHECK(strlen(vork_last_message()) > 0);

    /* Pushed in pieces of every size: the same rows through the callback. */
    {
        const size_t pieces[] = {1, 5, 100, 100000};
        size_t i;
        for (i = 0; i < sizeof pieces / sizeof pieces[0]; ++i) {
            memset(&c, 0, sizeof c);
            vork_options_init(&options);
            options.on_row = on_row;
            options.user_data = &c;
            d = vork_decoder_new(&options);
            CHECK(d != NULL);
            CHECK(vork_decoder_header(d, &header) == VORK_NEEDS_INPUT);
            CHECK(push_all(d, coded, coded_size, pieces[i]) == VORK_OK);
            CHECK(vork_decoder_header(d, &header) == VORK_OK && header.height == kHeight);
            CHECK(c.rows == kHeight);
            CHECK(memcmp(c.pixels, image, sizeof image) == 0);
            CHECK(vork_decoder_result(d, &result) == VORK_OK);
            CHECK(result.verdict == VORK_VERDICT_COMPLETE && result.rows_decoded == kHeight);
            CHECK(strcmp(vork_decoder_message(d), "") == 0);
            vork_decoder_free(d);
        }
    }

    /* Cut off: a success whose verdict says truncated, with the intact rows counted. */
    memset(&c, 0, sizeof c);
    vork_options_init(&options);
    options.on_row = on_row;
    options.user_data = &c;
    d = vork_decoder_new(&options);
    CHECK(push_all(d, coded, coded_size / 2, 64) == VORK_OK);
    CHECK(vork_decoder_result(d, &result) == VORK_OK);
    CHECK(result.verdict == VORK_VERDICT_TRUNCATED);
    CHECK(vork_verdict_has_recovered_rows(result.verdict));
    CHECK(result.rows_intact > 0 && result.rows_intact < kHeight);
    CHECK(result.failed_stored_row == (int32_t)result.rows_intact);
    CHECK(c.intact == result.rows_intact && c.rows > c.intact);
    /* The rows to make white: the partly decoded ones, at the top of this
     * bottom-up image placed top first; every row past the intact ones with the
     * rows never received. */
    {
        uint32_t top = 0, count = 0;
        char text[256], small[8];
        const char* expected = "(rows counted as stored, bottom row first): ";
        CHECK(vork_unrecovered_rows(&result, c.rows, 0, &top, &count) == VORK_OK);
        CHECK(top == kHeight - c.rows && count == c.rows - result.rows_intact);
        CHECK(vork_unrecovered_rows(&result, kHeight, 0, &top, &count) == VORK_OK);
        CHECK(top == 0 && count == kHeight - result.rows_intact);
        CHECK(vork_unrecovered_rows(&result, kHeight, 1, &top, &count) == VORK_OK);
        CHECK(top == result.rows_intact && count == kHeight - result.rows_intact);
        CHECK(vork_unrecovered_rows(NULL, kHeight, 0, &top, &count) == VORK_INVALID_ARGUMENT);
        CHECK(vork_truncation_text(&result, text, sizeof text) == strlen(text));
        CHECK(strncmp(text, "data ends early in row ", 23) == 0 && strstr(text, expected) != NULL);
        CHECK(vork_truncation_text(&result, small, sizeof small) == strlen(text));
        CHECK(strcmp(small, "data en") == 0);
        CHECK(vork_truncation_text(&result, NULL, 0) == strlen(text));
    }
    vork_decoder_free(d);

    /* Stopped by the callback: cancelled, and no row after it. */
    memset(&c, 0, sizeof c);
    c.stop_after = 3;
    d = vork_decoder_new(&options);
    CHECK(push_all(d, coded, coded_size, 1000) == VORK_CANCELLED);
    CHECK(c.rows == 3);
    CHECK(vork_decoder_result(d, &result) == VORK_CANCELLED && result.verdict == VORK_VERDICT_CANCELLED);
    CHECK(strlen(vork_decoder_message(d)) > 0);
    vork_decoder_free(d);

    /* Foreign bytes, nothing at all, and misuse. */
    CHECK(vork_probe(foreign, sizeof foreign, &header) == VORK_NOT_VORK);
    CHECK(vork_decode_into(foreign, sizeof foreign, strided, kStride, &result) == VORK_NOT_VORK);
    CHECK(result.verdict == VORK_VERDICT_NOT_VORK);
    d = vork_decoder_new(NULL);
    CHECK(vork_decoder_finish(d) == VORK_NOT_VORK);
    CHECK(vork_decoder_result(d, &result) == VORK_NOT_VORK && result.verdict == VORK_VERDICT_EMPTY);
    CHECK(vork_decoder_push(d, coded, 4) == VORK_INVALID_ARGUMENT);
    vork_decoder_free(d);
    vork_decoder_free(NULL);
    CHECK(vork_probe(NULL, 24, &header) == VORK_INVALID_ARGUMENT);
    CHECK(vork_probe(coded, coded_size, NULL) == VORK_INVALID_ARGUMENT);
    CHECK(vork_decoder_push(NULL, coded, 1) == VORK_INVALID_ARGUMENT);
    vork_free(coded);
    CHECK(vork_encode(image, kWidth, kHeight, kRowBytes - 1, NULL, &coded, &coded_size) == VORK_INVALID_ARGUMENT);
    CHECK(coded == NULL && coded_size == 0);

    if (failures == 0) printf("C API: every check holds\n");
    return failures == 0 ? 0 : 1;
}
