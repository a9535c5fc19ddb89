// libpng and libtiff for a program that would rather not load them at start (the
// tool: `vork info` and `vork check` use neither, and the two with the eight
// libraries under libtiff are about a third of what its start costs): each
// function of theirs the layer calls is defined here, and loads its library and
// looks itself up the first time it is called. The layer's code calls them as
// usual; a program links this file in place of the libraries (the property
// VORK_LAZY_IMAGE_LIBRARIES, archive/CMakeLists.txt).
//
// The declarations come from the libraries' own headers, so a definition that
// does not match its declaration does not compile, and a function the layer
// starts to call without one here does not link. A library that cannot be loaded
// ends the run as the system's loader ends a program whose libraries are missing:
// its message and exit status 127.
#include <dlfcn.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#ifndef VORK_PNG_SONAME
#define VORK_PNG_SONAME "libpng16.so.16"
#endif
#ifndef VORK_TIFF_SONAME
#define VORK_TIFF_SONAME "libtiff.so.6"
#endif

namespace {

[[noreturn]] void cannotLoad(const char* what) {
    const char* why = dlerror();
    std::fprintf(stderr, "vork: cannot load %s: %s\n", what, why != nullptr ? why : "unknown error");
    std::fflush(stderr);
    _exit(127);
}

void* pngLibrary() {
    static void* const handle = dlopen(VORK_PNG_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) cannotLoad(VORK_PNG_SONAME);
    return handle;
}

void* tiffLibrary() {
    static void* const handle = dlopen(VORK_TIFF_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) cannotLoad(VORK_TIFF_SONAME);
    return handle;
}

template <typename Function>
Function lookUp(void* library, const char* name) {
    void* const found = dlsym(library, name);
    if (found == nullptr) cannotLoad(name);
    return reinterpret_cast<Function>(found);
}

}  // namespace

// The library's own `name`, looked up once (thread-safe, as any static local).
#define VORK_REAL(library, name)                                              \
    ([] {                                                                     \
        static const auto real = lookUp<decltype(&::name)>(library(), #name); \
        return real;                                                          \
    }())

extern "C" {

// ---------------------------------------------------------------- libtiff

TIFF* TIFFClientOpenExt(const char* name, const char* mode, thandle_t handle, TIFFReadWriteProc read,
                        TIFFReadWriteProc write, TIFFSeekProc seek, TIFFCloseProc close, TIFFSizeProc size,
                        TIFFMapFileProc map, TIFFUnmapFileProc unmap, TIFFOpenOptions* options) {
    return VORK_REAL(tiffLibrary, TIFFClientOpenExt)(name, mode, handle, read, write, seek, close, size, map,
                                                     unmap, options);
}
void TIFFClose(TIFF* file) { VORK_REAL(tiffLibrary, TIFFClose)(file); }
int TIFFIsTiled(TIFF* file) { return VORK_REAL(tiffLibrary, TIFFIsTiled)(file); }
tdir_t TIFFNumberOfDirectories(TIFF* file) { return VORK_REAL(tiffLibrary, TIFFNumberOfDirectories)(file); }
uint32_t TIFFNumberOfStrips(TIFF* file) { return VORK_REAL(tiffLibrary, TIFFNumberOfStrips)(file); }
uint32_t TIFFNumberOfTiles(TIFF* file) { return VORK_REAL(tiffLibrary, TIFFNumberOfTiles)(file); }
TIFFOpenOptions* TIFFOpenOptionsAlloc(void) { return VORK_REAL(tiffLibrary, TIFFOpenOptionsAlloc)(); }
void TIFFOpenOptionsFree(TIFFOpenOptions* options) { VORK_REAL(tiffLibrary, TIFFOpenOptionsFree)(options); }
void TIFFOpenOptionsSetErrorHandlerExtR(TIFFOpenOptions* options, TIFFErrorHandlerExtR handler, void* data) {
    VORK_REAL(tiffLibrary, TIFFOpenOptionsSetErrorHandlerExtR)(options, handler, data);
}
void TIFFOpenOptionsSetWarningHandlerExtR(TIFFOpenOptions* options, TIFFErrorHandlerExtR handler,
                                          void* data) {
    VORK_REAL(tiffLibrary, TIFFOpenOptionsSetWarningHandlerExtR)(options, handler, data);
}
int TIFFRGBAImageBegin(TIFFRGBAImage* image, TIFF* file, int stop, char message[1024]) {
    return VORK_REAL(tiffLibrary, TIFFRGBAImageBegin)(image, file, stop, message);
}
void TIFFRGBAImageEnd(TIFFRGBAImage* image) { VORK_REAL(tiffLibrary, TIFFRGBAImageEnd)(image); }
int TIFFRGBAImageGet(TIFFRGBAImage* image, uint32_t* raster, uint32_t width, uint32_t height) {
    return VORK_REAL(tiffLibrary, TIFFRGBAImageGet)(image, raster, width, height);
}
int TIFFRGBAImageOK(TIFF* file, char message[1024]) {
    return VORK_REAL(tiffLibrary, TIFFRGBAImageOK)(file, message);
}
int TIFFReadDirectory(TIFF* file) { return VORK_REAL(tiffLibrary, TIFFReadDirectory)(file); }
tmsize_t TIFFReadRawStrip(TIFF* file, uint32_t strip, void* buffer, tmsize_t size) {
    return VORK_REAL(tiffLibrary, TIFFReadRawStrip)(file, strip, buffer, size);
}
int TIFFReadScanline(TIFF* file, void* buffer, uint32_t row, uint16_t sample) {
    return VORK_REAL(tiffLibrary, TIFFReadScanline)(file, buffer, row, sample);
}
tmsize_t TIFFScanlineSize(TIFF* file) { return VORK_REAL(tiffLibrary, TIFFScanlineSize)(file); }
uint64_t TIFFScanlineSize64(TIFF* file) { return VORK_REAL(tiffLibrary, TIFFScanlineSize64)(file); }
uint64_t TIFFTileSize64(TIFF* file) { return VORK_REAL(tiffLibrary, TIFFTileSize64)(file); }
int TIFFWriteDirectory(TIFF* file) { return VORK_REAL(tiffLibrary, TIFFWriteDirectory)(file); }
tmsize_t TIFFWriteRawStrip(TIFF* file, uint32_t strip, void* data, tmsize_t size) {
    return VORK_REAL(tiffLibrary, TIFFWriteRawStrip)(file, strip, data, size);
}

// The variadic three, through their va_list forms.
int TIFFSetField(TIFF* file, uint32_t tag, ...) {
    va_list values;
    va_start(values, tag);
    const int done = VORK_REAL(tiffLibrary, TIFFVSetField)(file, tag, values);
    va_end(values);
    return done;
}
int TIFFGetField(TIFF* file, uint32_t tag, ...) {
    va_list values;
    va_start(values, tag);
    const int done = VORK_REAL(tiffLibrary, TIFFVGetField)(file, tag, values);
    va_end(values);
    return done;
}
int TIFFGetFieldDefaulted(TIFF* file, uint32_t tag, ...) {
    va_list values;
    va_start(values, tag);
    const int done = VORK_REAL(tiffLibrary, TIFFVGetFieldDefaulted)(file, tag, values);
    va_end(values);
    return done;
}

// ---------------------------------------------------------------- libpng

int png_sig_cmp(png_const_bytep signature, size_t start, size_t count) {
    return VORK_REAL(pngLibrary, png_sig_cmp)(signature, start, count);
}
png_structp png_create_write_struct(png_const_charp version, png_voidp errorData, png_error_ptr onError,
                                    png_error_ptr onWarning) {
    return VORK_REAL(pngLibrary, png_create_write_struct)(version, errorData, onError, onWarning);
}
png_infop png_create_info_struct(png_const_structrp png) {
    return VORK_REAL(pngLibrary, png_create_info_struct)(png);
}
void png_destroy_write_struct(png_structpp png, png_infopp info) {
    VORK_REAL(pngLibrary, png_destroy_write_struct)(png, info);
}
void png_write_info(png_structrp png, png_const_inforp info) {
    VORK_REAL(pngLibrary, png_write_info)(png, info);
}
void png_write_row(png_structrp png, png_const_bytep row) { VORK_REAL(pngLibrary, png_write_row)(png, row); }
void png_write_end(png_structrp png, png_inforp info) { VORK_REAL(pngLibrary, png_write_end)(png, info); }
void png_convert_from_time_t(png_timep time, time_t seconds) {
    VORK_REAL(pngLibrary, png_convert_from_time_t)(time, seconds);
}
void png_set_invert_mono(png_structrp png) { VORK_REAL(pngLibrary, png_set_invert_mono)(png); }
png_voidp png_get_error_ptr(png_const_structrp png) { return VORK_REAL(pngLibrary, png_get_error_ptr)(png); }
png_voidp png_get_io_ptr(png_const_structrp png) { return VORK_REAL(pngLibrary, png_get_io_ptr)(png); }
void png_set_write_fn(png_structrp png, png_voidp data, png_rw_ptr write, png_flush_ptr flush) {
    VORK_REAL(pngLibrary, png_set_write_fn)(png, data, write, flush);
}
void png_error(png_const_structrp png, png_const_charp message) {
    VORK_REAL(pngLibrary, png_error)(png, message);
    __builtin_unreachable();  // libpng's png_error does not return
}
void png_set_IHDR(png_const_structrp png, png_inforp info, png_uint_32 width, png_uint_32 height, int depth,
                  int colour, int interlace, int compression, int filter) {
    VORK_REAL(pngLibrary, png_set_IHDR)
    (png, info, width, height, depth, colour, interlace, compression, filter);
}
void png_set_pHYs(png_const_structrp png, png_inforp info, png_uint_32 x, png_uint_32 y, int unit) {
    VORK_REAL(pngLibrary, png_set_pHYs)(png, info, x, y, unit);
}
void png_set_text(png_const_structrp png, png_inforp info, png_const_textp text, int count) {
    VORK_REAL(pngLibrary, png_set_text)(png, info, text, count);
}
void png_set_tIME(png_const_structrp png, png_inforp info, png_const_timep time) {
    VORK_REAL(pngLibrary, png_set_tIME)(png, info, time);
}
int png_image_begin_read_from_memory(png_imagep image, png_const_voidp memory, size_t size) {
    return VORK_REAL(pngLibrary, png_image_begin_read_from_memory)(image, memory, size);
}
int png_image_finish_read(png_imagep image, png_const_colorp background, void* buffer, png_int_32 stride,
                          void* colourMap) {
    return VORK_REAL(pngLibrary, png_image_finish_read)(image, background, buffer, stride, colourMap);
}
void png_image_free(png_imagep image) { VORK_REAL(pngLibrary, png_image_free)(image); }

}  // extern "C"
