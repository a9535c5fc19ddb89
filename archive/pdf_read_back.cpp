// A PDF's one Group 4 page taken out as a TIFF, with qpdf (pdf_read_back.h).
#include "pdf_read_back.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <exception>
#include <map>

#include "vork/archive/g4.h"

namespace vork::detail {

using Object = QPDFObjectHandle;

// A PDF as our writer makes it: one page whose one image is a Group 4 strip. The
// strip, taken out by qpdf as stored, becomes a TIFF for libtiff to decode.
Status readPdfBack(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* tiff, std::string* xmp) {
    try {
        QPDF pdf;
        pdf.processMemoryFile("output", reinterpret_cast<const char*>(bytes.data()), bytes.size());
        Object metadata = pdf.getRoot().getKey("/Metadata");
        if (metadata.isStream()) {
            const std::shared_ptr<Buffer> data = metadata.getStreamData();
            xmp->assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        }
        const std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
        if (pages.size() != 1) {
            return Status::failure(StatusCode::unsupported,
                                   "a PDF of " + std::to_string(pages.size()) + " pages, not one");
        }
        std::map<std::string, Object> images = QPDFPageObjectHelper(pages.front()).getImages();
        if (images.size() != 1) return Status::failure(StatusCode::unsupported, "a PDF page without one image");
        Object image = images.begin()->second;
        Object dict = image.getDict();
        if (!dict.getKey("/Filter").isNameAndEquals("/CCITTFaxDecode")) {
            return Status::failure(StatusCode::unsupported, "a PDF image that is not Group 4");
        }
        Object parameters = dict.getKey("/DecodeParms");
        if (parameters.isDictionary() && parameters.getKey("/BlackIs1").isBool() &&
            parameters.getKey("/BlackIs1").getBoolValue()) {
            return Status::failure(StatusCode::unsupported, "a PDF image with /BlackIs1 true");
        }
        G4Page page;
        page.strip.width = uint32_t(dict.getKey("/Width").getIntValue());
        page.strip.height = uint32_t(dict.getKey("/Height").getIntValue());
        const std::shared_ptr<Buffer> raw = image.getRawStreamData();
        page.strip.data.assign(raw->getBuffer(), raw->getBuffer() + raw->getSize());
        return encodeG4Tiff({page}, tiff);
    } catch (const std::exception& error) {
        return Status::failure(StatusCode::invalidData, std::string("not a readable PDF: ") + error.what());
    }
}

}  // namespace vork::detail
