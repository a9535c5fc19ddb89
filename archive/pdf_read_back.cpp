// Every page's Group 4 strip of a PDF taken out as stored, with qpdf (pdf_read_back.h).
#include "pdf_read_back.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <exception>
#include <map>

namespace vork::detail {

namespace {

using Object = QPDFObjectHandle;

// A PDF page as our writer makes it: its one image a Group 4 strip, taken out by
// qpdf as stored, for libtiff to decode.
Status pdfPageStrip(QPDFPageObjectHelper page, G4Page* out) {
    // The key in this map is the image's resource name, which is not looked at, so /Im0 or another
    // name reads back alike. A page with no image is refused just as one with two is.
    std::map<std::string, Object> images = page.getImages();
    if (images.size() != 1) return Status::failure(StatusCode::unsupported, "a PDF page without one image");
    Object image = images.begin()->second;
    Object dict = image.getDict();
    // This asks for a plain name, so a filter given as an array, even an array of this one name,
    // is refused too.
    if (!dict.getKey("/Filter").isNameAndEquals("/CCITTFaxDecode")) {
        return Status::failure(StatusCode::unsupported, "a PDF image that is not Group 4");
    }
    Object parameters = dict.getKey("/DecodeParms");
    // A missing /DecodeParms or /BlackIs1 passes, since the format's default is false. The type is
    // asked for before the value is taken.
    if (parameters.isDictionary() && parameters.getKey("/BlackIs1").isBool() &&
        parameters.getKey("/BlackIs1").getBoolValue()) {
        return Status::failure(StatusCode::unsupported, "a PDF image with /BlackIs1 true");
    }
    out->strip.width = uint32_t(dict.getKey("/Width").getIntValue());
    out->strip.height = uint32_t(dict.getKey("/Height").getIntValue());
    // The raw data is still Group 4 coded; asking for decoded data would defeat the purpose.
    const std::shared_ptr<Buffer> raw = image.getRawStreamData();
    out->strip.data.assign(raw->getBuffer(), raw->getBuffer() + raw->getSize());
    return Status::success();
}

}  // namespace

// Strips are appended to `pages`, and after a failure those already taken stay there. `xmp` is
// assigned just when the catalog has a /Metadata stream.
Status pdfStrips(const std::vector<uint8_t>& bytes, std::vector<G4Page>* pages, std::string* xmp) {
    try {
        QPDF pdf;
        pdf.processMemoryFile("output", reinterpret_cast<const char*>(bytes.data()), bytes.size());
        Object metadata = pdf.getRoot().getKey("/Metadata");
        if (metadata.isStream()) {
            const std::shared_ptr<Buffer> data = metadata.getStreamData();
            xmp->assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        }
        for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
            // The entry is added before the strip is taken, so for a list that began empty its
            // size is the page's number, counted from 1, in the message below.
            pages->emplace_back();
            const Status taken = pdfPageStrip(page, &pages->back());
            if (!taken) return Status::failure(taken.code, "page " + std::to_string(pages->size()) + ": " + taken.message);
        }
        if (pages->empty()) return Status::failure(StatusCode::invalidData, "a PDF of no pages");
        return Status::success();
    } catch (const std::exception& error) {
        return Status::failure(StatusCode::invalidData, std::string("not a readable PDF: ") + error.what());
    }
}

}  // namespace vork::detail
