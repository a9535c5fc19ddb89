// A decoded page as archives keep it: its CCITT Group 4 coding and what a
// document needs to know about it (resolution, printed size, damage).
//
// The Group 4 strip is the one coding of a page that both a TIFF and a PDF hold
// byte for byte: a TIFF writer stores it as the image's only strip
// (Compression 4, PhotometricInterpretation 0, FillOrder 1), a PDF writer as an
// image stream with /CCITTFaxDecode and the parameters g4DecodeParameters gives.
// Coding once and copying keeps the two outputs of a page identical and lossless.
// encodeG4Tiff makes such TIFFs, of one page or many.
//
// The format stores no resolution: the caller supplies it (a scanner's setting,
// a guess from the page size) and the page's printed size follows from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vork/archive/provenance.h"
#include "vork/vork.h"

namespace vork {

// ITU-T T.6 coding of a bitmap, rows top to bottom. Bits 1 are black, coded as
// the black runs (TIFF MinIsWhite; in a PDF /BlackIs1 false, the default). The
// first bit of a byte is its most significant; the data ends with the
// end-of-facsimile-block code and is padded with zero bits to a byte.
struct G4Strip {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> data;
};

// Codes `bitmap` (bit 1 = black, the library's decoding default) in Group 4 with
// the library's own coder; bits past the width are ignored. Fails with
// invalidArgument for an empty bitmap or one whose rows do not fit its pixels,
// noMemory when the coding does not fit in memory.
VORK_API Status encodeG4(const Bitmap& bitmap, G4Strip* strip);

// The decode parameters that a PDF image stream of this strip needs beside
// /Filter /CCITTFaxDecode, as name and integer pairs: /K -1 (pure two-dimensional
// coding), /Columns width, /Rows height, /BlackIs1 false. The PDF defaults for
// the rest (/EncodedByteAlign false, /EndOfBlock true) fit the strip as made.
struct G4DecodeParameter {
    const char* name;  // without the slash: "K", "Columns", ...
    int64_t value;     // booleans as 0 and 1
    bool isBoolean;
};
VORK_API std::vector<G4DecodeParameter> g4DecodeParameters(const G4Strip& strip);

// What a document records about a page besides its pixels.
struct PageMetadata {
    uint32_t width = 0;   // pixels
    uint32_t height = 0;
    double dpi = 0;       // pixels per inch, both directions; 0 when unknown
    // The page's data was damaged and the page holds only the rows recovered
    // (the rest blank); `damage` says what happened, in words.
    bool partial = false;
    std::string damage;
    std::string source;   // the page's file, for messages and metadata
    // A note kept with the page (a TIFF's ImageDescription): for a partial page
    // the partial note (vork/archive/page.h partialNote).
    std::string description;
    // Where the page came from (DocumentName, Software, DateTime from its
    // sourceTime, and the XMP record: vork/archive/provenance.h); none when unknown.
    Provenance provenance;
};

// A page's resolution is 0 (unknown) or a real one, above 0 and up to 1e6 dpi: NaN,
// negative, infinite or absurd values would be written as no resolution, as 0 or
// as a page of no size. Fails with invalidArgument otherwise; the writers of TIFF
// and PDF documents check every page with it.
Status checkResolution(double dpi);

// Printed size in PDF points (1/72 inch) of `pixels` at `dpi`; at an unknown
// resolution (dpi 0) a pixel is taken as a point, as PDF writers commonly do.
VORK_API double pagePoints(uint32_t pixels, double dpi);

// A page as a document holds it: the strip and its metadata (vork/archive/page.h
// codePage makes one of a decoded page).
struct G4Page {
    G4Strip strip;
    PageMetadata metadata;
};

// The bytes of a TIFF of the pages, one directory each, every strip stored as it
// is, with the page's resolution, its description as ImageDescription, Software,
// and its provenance (when known) as DocumentName, DateTime and XMP (tag 700).
VORK_API Status encodeG4Tiff(const std::vector<G4Page>& pages, std::vector<uint8_t>* out);

}  // namespace vork
