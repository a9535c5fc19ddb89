// The libvips loader module for VORK: `vips copy page.vork page.png`,
// vipsthumbnail, dzsave's deep-zoom and IIIF tiles and every libvips binding
// open VORK pages through it. libvips loads it from its module folder at start.
//
// Two operations, as libvips' own loaders come: vorkload (a file name) and
// vorkload_source (any VipsSource), the first built on the second.
//
// header() reads the page once through the library's streaming decoder, keeping
// no rows, so that the verdict is known before any pixel is asked for: a page
// with nothing to show is refused there, a damaged one is announced (a warning,
// and the metadata vork::verdict and vork::rows-intact) before a program writes
// anything of it. load() then decodes again from the start and hands the rows
// out as libvips asks for them, top to bottom (sequential access), so memory is
// the decoder's few rows and the strip in flight whatever the height. Rows past
// the ones decoded wholly from the file's data come out white. A file that
// stores its rows bottom row first cannot be given top row first without all of
// them, so there the first pass keeps the page at 1 bit per pixel (an eighth of
// the 8-bit image libvips would otherwise hold) and the second is not needed.
#include <vips/vips.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "../common/damage.h"
#include "vork/vork.h"

namespace {

// Pixels as libvips' B_W images have them: 0 black, 255 white.
constexpr VipsPel kBlack = 0;
constexpr VipsPel kWhite = 255;

// What the two passes share, outside the GObject (whose memory is not constructed).
struct Page {
    vork::HeaderInfo header;
    vork::Verdict verdict = vork::Verdict::unreadable;
    uint32_t rowsIntact = 0;  // stored order, as the decoder counts them
    vork::RowBand white;      // the display rows not decoded wholly from the file's data
    std::string message;
    std::vector<uint8_t> bits;  // a bottom-up page, rows placed for display
    vork::Decoder decoder;      // the second pass of a top-down page
    uint32_t nextRow = 0;       // the next display row the second pass gives
    bool bottomUp() const { return header.orientation == vork::Orientation::bottomUp; }
};

// One row of the decoder's bits (1 black) as grey bytes; rows not decoded
// wholly from the file's data are white.
void spreadRow(const uint8_t* bits, bool intact, uint32_t left, uint32_t width, VipsPel* out) {
    if (!intact) {
        std::memset(out, kWhite, width);
        return;
    }
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t x = left + i;
        out[i] = (bits[x / 8] >> (7 - x % 8)) & 1 ? kBlack : kWhite;
    }
}

int64_t readSource(void* userData, uint8_t* buffer, std::size_t count) {
    return vips_source_read(static_cast<VipsSource*>(userData), buffer, count);
}

vork::DecodeOptions displayOptions() {
    vork::DecodeOptions options;
    options.values = vork::PixelValues::blackIsOne;
    options.applyOrientation = true;
    return options;
}

}  // namespace

// ---------------------------------------------------------------- the loaders' base

extern "C" {

// What both loaders share: the source to read (owned here) and the page.
typedef struct _VipsForeignLoadVork {
    VipsForeignLoad parent_object;
    VipsSource* source;
    Page* page;
} VipsForeignLoadVork;

typedef VipsForeignLoadClass VipsForeignLoadVorkClass;

G_DEFINE_ABSTRACT_TYPE(VipsForeignLoadVork, vips_foreign_load_vork, VIPS_TYPE_FOREIGN_LOAD)

}  // extern "C"

namespace {

void vorkDispose(GObject* object) {
    auto* vork = reinterpret_cast<VipsForeignLoadVork*>(object);
    delete vork->page;
    vork->page = nullptr;
    VIPS_UNREF(vork->source);
    G_OBJECT_CLASS(vips_foreign_load_vork_parent_class)->dispose(object);
}

// The class names are vips' own (the operation's nickname), for messages.
const char* nickname(VipsForeignLoad* load) {
    return VIPS_OBJECT_GET_CLASS(load)->nickname;
}

int failWith(VipsForeignLoad* load, const std::string& message) {
    vips_error(nickname(load), "%s", message.c_str());
    return -1;
}

VipsForeignFlags vorkGetFlags(VipsForeignLoad*) { return VIPS_FOREIGN_SEQUENTIAL; }

void initImage(const vork::HeaderInfo& header, VipsImage* image) {
    vips_image_init_fields(image, int(header.width), int(header.height), 1, VIPS_FORMAT_UCHAR,
                           VIPS_CODING_NONE, VIPS_INTERPRETATION_B_W, 1.0, 1.0);
    // Sequential strips: the rows exist one after the other.
    (void)vips_image_pipelinev(image, VIPS_DEMAND_STYLE_THINSTRIP, nullptr);
}

// The first pass: the verdict, and a bottom-up page's bits.
int scanPage(VipsForeignLoad* load, Page* page, VipsSource* source) {
    vork::Decoder& decoder = page->decoder;
    // From the start, whatever the format sniffing before read.
    if (vips_source_rewind(source) != 0) return -1;
    vork::Status status = decoder.openReader(readSource, source, displayOptions());
    page->header = decoder.header();
    if (status.ok() && page->bottomUp()) {
        // Held whole; within the same bound as the library's whole-page decode.
        const uint64_t bytes = uint64_t(decoder.rowBytes()) * page->header.height;
        if (bytes > vork::kDefaultMaxMemory) {
            page->verdict = vork::Verdict::overMemoryLimit;
            return failWith(load, "a bottom-up page of " + std::to_string(page->header.width) + " x " +
                                      std::to_string(page->header.height) + " needs " + std::to_string(bytes) +
                                      " bytes, more than the loader's bound");
        }
        try {
            page->bits.assign(std::size_t(bytes), decoder.blankByte());
        } catch (const std::bad_alloc&) {
            page->verdict = vork::Verdict::noMemory;
            return failWith(load, "no memory for a bottom-up page");
        }
    }
    if (status.ok()) {
        vork::Row row;
        const uint32_t rowBytes = decoder.rowBytes();
        while (decoder.nextRow(&row)) {
            if (page->bottomUp()) std::memcpy(page->bits.data() + std::size_t(row.y) * rowBytes, row.pixels, rowBytes);
        }
        status = decoder.status();
    }
    page->verdict = decoder.result().verdict;
    page->rowsIntact = decoder.result().rowsIntact;
    page->white = vork::unrecoveredRows(decoder.result(), page->header.height);
    page->message = page->verdict == vork::Verdict::complete ? std::string() : vork::damageText(status, decoder.result());
    decoder.close();
    if (page->verdict == vork::Verdict::complete) return 0;

    const std::string verdict = vork::verdictName(page->verdict);
    if (!vork::hasRecoveredRows(page->verdict) || page->rowsIntact == 0) {
        return failWith(load, page->message + " (" + verdict + ", no row to show)");
    }
    // libvips' fail_on: a truncated page stops at "truncated" and above, an
    // invalid one at "error" and above; by default both load with a warning.
    const VipsFailOn stopAt =
        page->verdict == vork::Verdict::truncated ? VIPS_FAIL_ON_TRUNCATED : VIPS_FAIL_ON_ERROR;
    const std::string what = page->message + " (" + verdict + "; " + std::to_string(page->rowsIntact) + " of " +
                             std::to_string(page->header.height) + " rows intact)";
    if (load->fail_on >= stopAt) return failWith(load, what);
    g_warning("%s: %s; the rest of the page is white", nickname(load), what.c_str());
    return 0;
}

int vorkHeader(VipsForeignLoad* load) {
    auto* vork = reinterpret_cast<VipsForeignLoadVork*>(load);
    Page* page = vork->page;
    if (scanPage(load, page, vork->source) != 0) return -1;
    initImage(page->header, load->out);
    VIPS_SETSTR(load->out->filename, vips_connection_filename(VIPS_CONNECTION(vork->source)));
    vips_image_set_string(load->out, "vork::verdict", vork::verdictName(page->verdict));
    vips_image_set_int(load->out, "vork::rows-intact", int(page->rowsIntact));
    if (!page->message.empty()) vips_image_set_string(load->out, "vork::message", page->message.c_str());
    return 0;
}

int generateRows(VipsRegion* out, void*, void* a, void*, gboolean*) {
    auto* load = static_cast<VipsForeignLoad*>(a);
    Page& page = *reinterpret_cast<VipsForeignLoadVork*>(a)->page;
    const VipsRect& r = out->valid;
    const uint32_t height = page.header.height;
    if (page.bottomUp()) {
        const uint32_t rowBytes = (page.header.width + 7) / 8;
        for (int y = r.top; y < VIPS_RECT_BOTTOM(&r); ++y) {
            spreadRow(page.bits.data() + std::size_t(y) * rowBytes, !page.white.contains(uint32_t(y)),
                      uint32_t(r.left), uint32_t(r.width), VIPS_REGION_ADDR(out, r.left, y));
        }
        return 0;
    }
    // vips_sequential asks for the rows in order, each once.
    if (uint32_t(r.top) != page.nextRow) {
        return failWith(load, "rows asked for out of order: " + std::to_string(r.top) + " after " +
                                  std::to_string(page.nextRow));
    }
    for (int y = r.top; y < VIPS_RECT_BOTTOM(&r); ++y) {
        vork::Row row;
        const bool decoded = page.decoder.nextRow(&row);
        const bool kept = decoded && row.y == uint32_t(y) && !page.white.contains(row.y);
        spreadRow(kept ? row.pixels : nullptr, kept, uint32_t(r.left), uint32_t(r.width),
                  VIPS_REGION_ADDR(out, r.left, y));
        page.nextRow = uint32_t(y) + 1;
    }
    if (page.nextRow == height) page.decoder.close();
    return 0;
}

int vorkLoad(VipsForeignLoad* load) {
    auto* vork = reinterpret_cast<VipsForeignLoadVork*>(load);
    Page& page = *vork->page;
    VipsImage** t = reinterpret_cast<VipsImage**>(vips_object_local_array(VIPS_OBJECT(load), 2));
    if (!page.bottomUp()) {
        if (vips_source_rewind(vork->source) != 0) return -1;
        const vork::Status status = page.decoder.openReader(readSource, vork->source, displayOptions());
        if (!status.ok()) return failWith(load, status.message);
        page.nextRow = 0;
    }
    t[0] = vips_image_new();
    initImage(page.header, t[0]);
    if (vips_image_generate(t[0], nullptr, generateRows, nullptr, load, nullptr) != 0 ||
        vips_sequential(t[0], &t[1], nullptr) != 0 || vips_image_write(t[1], load->real) != 0) {
        return -1;
    }
    return 0;
}

gboolean isVorkSource(VipsSource* source) {
    const unsigned char* head = vips_source_sniff(source, vork::kHeaderSize);
    vork::HeaderInfo info;
    return head && vork::probeBuffer(head, vork::kHeaderSize, &info).ok() && info.isVork;
}

// libvips takes the list as non-const; it never writes to it.
const char* kSuffixes[] = {".vork", nullptr};

}  // namespace

extern "C" {

static int vips_foreign_load_vork_build(VipsObject* object) {
    auto* vork = reinterpret_cast<VipsForeignLoadVork*>(object);
    if (!vork->page) {
        vips_error("vorkload", "out of memory");
        return -1;
    }
    return VIPS_OBJECT_CLASS(vips_foreign_load_vork_parent_class)->build(object);
}

static void vips_foreign_load_vork_class_init(VipsForeignLoadVorkClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    VipsObjectClass* object_class = reinterpret_cast<VipsObjectClass*>(klass);
    VipsOperationClass* operation_class = VIPS_OPERATION_CLASS(klass);
    VipsForeignClass* foreign_class = reinterpret_cast<VipsForeignClass*>(klass);

    gobject_class->dispose = vorkDispose;

    object_class->nickname = "vorkload_base";
    object_class->description = "load a VORK bilevel image";
    object_class->build = vips_foreign_load_vork_build;
    // A source may be a pipe, and a file may change: nothing to reuse.
    operation_class->flags = VIPS_OPERATION_NOCACHE;
    foreign_class->suffs = kSuffixes;

    klass->get_flags = vorkGetFlags;
    klass->header = vorkHeader;
    klass->load = vorkLoad;
}

static void vips_foreign_load_vork_init(VipsForeignLoadVork* vork) {
    vork->page = new (std::nothrow) Page;
}

// ---------------------------------------------------------------- vorkload_source

typedef struct _VipsForeignLoadVorkSource {
    VipsForeignLoadVork parent_object;
    VipsSource* input;  // the argument; the base holds a reference of its own
} VipsForeignLoadVorkSource;

typedef VipsForeignLoadVorkClass VipsForeignLoadVorkSourceClass;

G_DEFINE_TYPE(VipsForeignLoadVorkSource, vips_foreign_load_vork_source, vips_foreign_load_vork_get_type())

static int vips_foreign_load_vork_source_build(VipsObject* object) {
    auto* source = reinterpret_cast<VipsForeignLoadVorkSource*>(object);
    auto* vork = reinterpret_cast<VipsForeignLoadVork*>(object);
    if (source->input) {
        vork->source = source->input;
        g_object_ref(vork->source);
    }
    return VIPS_OBJECT_CLASS(vips_foreign_load_vork_source_parent_class)->build(object);
}

static void vips_foreign_load_vork_source_class_init(VipsForeignLoadVorkSourceClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    VipsObjectClass* object_class = reinterpret_cast<VipsObjectClass*>(klass);

    gobject_class->set_property = vips_object_set_property;
    gobject_class->get_property = vips_object_get_property;

    object_class->nickname = "vorkload_source";
    object_class->description = "load a VORK bilevel image from a source";
    object_class->build = vips_foreign_load_vork_source_build;

    klass->is_a_source = isVorkSource;

    VIPS_ARG_OBJECT(klass, "source", 1, "Source", "Source to load from", VIPS_ARGUMENT_REQUIRED_INPUT,
                    G_STRUCT_OFFSET(VipsForeignLoadVorkSource, input), VIPS_TYPE_SOURCE);
}

static void vips_foreign_load_vork_source_init(VipsForeignLoadVorkSource*) {}

// ---------------------------------------------------------------- vorkload

typedef struct _VipsForeignLoadVorkFile {
    VipsForeignLoadVork parent_object;
    char* filename;
} VipsForeignLoadVorkFile;

typedef VipsForeignLoadVorkClass VipsForeignLoadVorkFileClass;

G_DEFINE_TYPE(VipsForeignLoadVorkFile, vips_foreign_load_vork_file, vips_foreign_load_vork_get_type())

static int vips_foreign_load_vork_file_build(VipsObject* object) {
    auto* file = reinterpret_cast<VipsForeignLoadVorkFile*>(object);
    auto* vork = reinterpret_cast<VipsForeignLoadVork*>(object);
    if (file->filename && !(vork->source = vips_source_new_from_file(file->filename))) return -1;
    return VIPS_OBJECT_CLASS(vips_foreign_load_vork_file_parent_class)->build(object);
}

static gboolean vips_foreign_load_vork_file_is_a(const char* filename) {
    VipsSource* source = vips_source_new_from_file(filename);
    if (!source) return FALSE;
    const gboolean result = isVorkSource(source);
    g_object_unref(source);
    return result;
}

static void vips_foreign_load_vork_file_class_init(VipsForeignLoadVorkFileClass* klass) {
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    VipsObjectClass* object_class = reinterpret_cast<VipsObjectClass*>(klass);

    gobject_class->set_property = vips_object_set_property;
    gobject_class->get_property = vips_object_get_property;

    object_class->nickname = "vorkload";
    object_class->description = "load a VORK bilevel image";
    object_class->build = vips_foreign_load_vork_file_build;

    klass->is_a = vips_foreign_load_vork_file_is_a;

    VIPS_ARG_STRING(klass, "filename", 1, "Filename", "Filename to load from", VIPS_ARGUMENT_REQUIRED_INPUT,
                    G_STRUCT_OFFSET(VipsForeignLoadVorkFile, filename), nullptr);
}

static void vips_foreign_load_vork_file_init(VipsForeignLoadVorkFile*) {}

// libvips calls this when it loads the module; the types stay registered for
// the life of the process, so the module must stay loaded too.
G_MODULE_EXPORT const gchar* g_module_check_init(GModule* module) {
    vips_foreign_load_vork_source_get_type();
    vips_foreign_load_vork_file_get_type();
    g_module_make_resident(module);
    return nullptr;
}

}  // extern "C"
