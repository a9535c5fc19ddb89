// Reading outputs back and proving them against their sources (vork/archive/verify.h).
#include "vork/archive/verify.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "vork/archive.h"
#include "vork/archive/json_line.h"
#include "pdf_read_back.h"
#include "tiff_memory.h"

namespace vork {

namespace {

// Both failures carry the code unreadable with a short reason and no path. Callers put the status
// in their reading as it is, so the words that follow "cannot be read back: " in a finding come
// from here.
Status readBytes(const std::string& path, std::vector<uint8_t>* bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return Status::failure(StatusCode::unreadable, "cannot be opened");
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) return Status::failure(StatusCode::unreadable, "cannot be read");
    return Status::success();
}

// The length is tested first because the five-byte range would run past the end of a shorter file.
// The test is on content, so an output's file name plays no part in how it is read.
bool isPdf(const std::vector<uint8_t>& bytes) {
    return bytes.size() >= 5 && std::string(bytes.begin(), bytes.begin() + 5) == "%PDF-";
}

// A PDF as our writer makes a single page: one page, its strip a TIFF of its own.
Status readPdfBack(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* tiff, std::string* xmp) {
    std::vector<G4Page> pages;
    // The strips come out of the PDF as stored and the XMP is filled in the same call. Wrapping
    // the one strip in a TIFF lets readPixels take a PDF's page along the same road as a TIFF
    // output.
    const Status read = detail::pdfStrips(bytes, &pages, xmp);
    if (!read) return read;
    if (pages.size() != 1) {
        return Status::failure(StatusCode::unsupported, "a PDF of " + std::to_string(pages.size()) + " pages, not one");
    }
    return encodeG4Tiff(pages, tiff);
}

// Every page of a multi-page TIFF as our writer makes it (one Group 4 strip a
// page, white is 0), each strip taken out as stored with the page's tag 700.
Status tiffStrips(const std::vector<uint8_t>& bytes, std::vector<G4Page>* pages, std::vector<std::string>* xmps) {
    // The order of these locals matters: tiff is declared last and so closed first, while the
    // memory it reads from and the messages it reports to still exist.
    detail::TiffMessages messages;
    detail::MemoryTiff memory;
    memory.input = bytes.data();
    memory.inputSize = bytes.size();
    detail::TiffHandle tiff(detail::openMemoryTiff(&memory, "r", &messages));
    if (!tiff) return Status::failure(StatusCode::invalidData, "not a readable TIFF: " + messages.last());
    do {
        // Pages are named from 1 by what has been collected so far: with two pages already in the
        // vector the next is "page 3".
        const std::string page = "page " + std::to_string(pages->size() + 1);
        // A tag the file lacks leaves its start value: without a photometric tag the value stays
        // 0, which is min-is-white, so such a page passes. Compression and fill order go through
        // libtiff's defaults instead, and the default compression is not Group 4.
        uint16_t compression = 0, photometric = 0, fill = FILLORDER_MSB2LSB;
        uint32_t width = 0, height = 0;
        TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &compression);
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_FILLORDER, &fill);
        TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
        uint64_t* counts = nullptr;
        // The order counts: the strip sizes are asked for only once the page is known to be
        // untiled with one strip, and counts is read only after the call succeeded. The limit
        // against bytes.size() keeps a size claimed by the file from making the resize below
        // larger than the file itself.
        if (compression != COMPRESSION_CCITTFAX4 || photometric != PHOTOMETRIC_MINISWHITE ||
            fill != FILLORDER_MSB2LSB || TIFFIsTiled(tiff.get()) || TIFFNumberOfStrips(tiff.get()) != 1 ||
            TIFFGetField(tiff.get(), TIFFTAG_STRIPBYTECOUNTS, &counts) != 1 || counts == nullptr ||
            counts[0] == 0 || counts[0] > bytes.size()) {
            return Status::failure(StatusCode::unsupported, page + " is not one Group 4 strip");
        }
        // The page is added before its strip is read, so a failed read leaves it in the vector,
        // while a page refused by the test above is not there. readDocumentBack decides by this
        // count after a failure.
        pages->emplace_back();
        G4Page& out = pages->back();
        out.strip.width = width;
        out.strip.height = height;
        out.strip.data.resize(std::size_t(counts[0]));
        if (TIFFReadRawStrip(tiff.get(), 0, out.strip.data.data(), tmsize_t(counts[0])) != tmsize_t(counts[0])) {
            return Status::failure(StatusCode::invalidData, page + "'s strip cannot be read" + messages.suffix());
        }
        uint32_t size = 0;
        const char* packet = nullptr;
        // A page without tag 700 still pushes an empty string, so that xmps[i] stays the packet of
        // pages[i]. The packet is copied with its given size, as it need not end in a zero, and
        // before TIFFReadDirectory moves on.
        xmps->push_back(TIFFGetField(tiff.get(), TIFFTAG_XMLPACKET, &size, &packet) == 1 && packet != nullptr
                            ? std::string(packet, size)
                            : std::string());
    } while (TIFFReadDirectory(tiff.get()) == 1);
    return Status::success();
}

// Two digits make one byte: "2f61" becomes "/a". The loop needs a full pair, so a single digit
// left at the end adds nothing.
std::string fromHex(const std::string& hex) {
    std::string raw;
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2) raw += char(std::stoi(hex.substr(k, 2), nullptr, 16));
    return raw;
}

// Zero bytes are kept as well, so the text has the length of the file and a record after binary
// data can still be found.
std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The pixels of one page's image as a reader we did not write gives them.
void readPixels(const std::vector<uint8_t>& image, ImageFormat format, uint64_t maxMemory, OutputReading* reading) {
    if (format != ImageFormat::tiff && format != ImageFormat::png && format != ImageFormat::pbm) {
        reading->status = Status::failure(StatusCode::unsupported, "not a TIFF, PNG, PBM or PDF");
        return;
    }
    // The size and hash are set only at the end, after every refusal. A reading with a failed
    // status therefore keeps the values it came with, and its hash must not be compared.
    ReadOptions options;
    options.maxMemory = maxMemory;
    Bitmap bitmap;
    ReadInfo info;
    reading->status = readImage(image, format, options, &bitmap, &info);
    if (!reading->status) return;
    // A decode that succeeded is still refused here, since a hash of thresholded pixels or of the
    // first page alone would not stand for the whole file. When both flags are set, the message
    // names the thresholding.
    if (info.thresholded || info.extraPages) {
        reading->status = Status::failure(StatusCode::unsupported,
                                          info.thresholded ? "not a bilevel image" : "more than one page");
        return;
    }
    reading->width = bitmap.width;
    reading->height = bitmap.height;
    reading->pixelSha256 = pixelHash(bitmap);
}

}  // namespace

// Failures are reported in reading.status, not apart from it. The provenance is parsed before the
// pixels are decoded, so a file with damaged pixels can still say what it was made from;
// notThisDocument relies on that.
OutputReading readOutputBack(const std::string& path, uint64_t maxMemory) {
    OutputReading reading;
    std::vector<uint8_t> bytes;
    reading.status = readBytes(path, &bytes);
    if (!reading.status) return reading;
    // The record: the XMP of a PDF through qpdf; in a TIFF (tag 700), a PNG (iTXt,
    // uncompressed) and a PBM (a comment) it is stored as written.
    std::string record;
    std::vector<uint8_t> image = bytes;
    ImageFormat format = sniffFormat(bytes);
    // For a PDF, image is replaced by the TIFF that readPdfBack builds, so the sniffed format no
    // longer fits and is set to match. In the other formats the record is looked for in the bytes
    // of the whole file.
    if (isPdf(bytes)) {
        reading.status = readPdfBack(bytes, &image, &record);
        format = ImageFormat::tiff;
        if (!reading.status) return reading;
    } else {
        record = text(bytes);
    }
    reading.hasProvenance = parseProvenance(record, &reading.provenance);
    readPixels(image, format, maxMemory, &reading);
    return reading;
}

// The document's status says whether its pages could be told apart; whether a page decodes is in
// that page's own status. A single-page file is handed to readOutputBack, which reads the path
// again, and comes back as a document of one page with status success, even when that page failed.
DocumentReading readDocumentBack(const std::string& path, uint64_t maxMemory) {
    DocumentReading document;
    std::vector<uint8_t> bytes;
    document.status = readBytes(path, &bytes);
    if (!document.status) return document;
    std::vector<G4Page> strips;
    std::vector<std::string> records;  // each page's, where the format keeps one a page
    std::vector<Provenance> named;     // a PDF document's vork:pages
    if (isPdf(bytes)) {
        std::string xmp;
        document.status = detail::pdfStrips(bytes, &strips, &xmp);
        if (!document.status) return document;
        if (strips.size() == 1) return DocumentReading{Status::success(), {readOutputBack(path, maxMemory)}};
        parseDocumentProvenance(xmp, &named);
    } else if (sniffFormat(bytes) == ImageFormat::tiff) {
        std::vector<G4Page> pages;
        const Status read = tiffStrips(bytes, &pages, &records);
        // One page, or a TIFF not of our documents' making: read as a single page.
        if (!read || pages.size() == 1) {
            // A failure on page 3 leaves two pages collected and is returned as the document's
            // own. If no more than one was collected, the file goes to readOutputBack, whose page
            // status then tells what is wrong.
            if (!read && pages.size() > 1) return DocumentReading{read, {}};
            return DocumentReading{Status::success(), {readOutputBack(path, maxMemory)}};
        }
        strips = std::move(pages);
    } else {
        return DocumentReading{Status::success(), {readOutputBack(path, maxMemory)}};
    }
    // At most one of records and named is filled: records from a TIFF, named from a PDF. A PDF
    // that names fewer pages than it holds leaves the later ones without provenance, which is
    // reported as such and not as a failed read.
    for (std::size_t i = 0; i < strips.size(); ++i) {
        OutputReading page;
        if (i < records.size()) page.hasProvenance = parseProvenance(records[i], &page.provenance);
        if (i < named.size()) {
            page.hasProvenance = true;
            page.provenance = named[i];
        }
        std::vector<uint8_t> tiff;
        // Each strip becomes a TIFF of its own because readPixels refuses a file of several pages.
        // A page that fails here keeps its status and place, so the indices of the pages after it
        // do not shift.
        page.status = encodeG4Tiff({strips[i]}, &tiff);
        if (page.status) readPixels(tiff, ImageFormat::tiff, maxMemory, &page);
        document.pages.push_back(std::move(page));
    }
    return document;
}

// Returns the first difference in words, or "" when the document is the one these sources would
// give. Pages and sources are matched by index, so the same sources in another order count as a
// difference.
std::string notThisDocument(const DocumentReading& found, const std::vector<Provenance>& sources) {
    if (!found.status) return "it cannot be read back: " + found.status.message;
    if (found.pages.size() != sources.size()) {
        return "it holds " + std::to_string(found.pages.size()) + " pages, not " + std::to_string(sources.size());
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::string page = "page " + std::to_string(i + 1);
        const OutputReading& read = found.pages[i];
        const Provenance& source = sources[i];
        const Provenance& said = read.provenance;
        // An empty hash marks a source that could not be read. It is tested before the page's
        // record, as there is nothing to compare that record with.
        if (source.sourceSha256.empty()) return page + "'s source " + source.source + " cannot be read";
        // Provenance is tested before the read status is reported, so a page can lack it for two
        // reasons and the message tells them apart. A page with provenance but undecodable pixels
        // passes here and is caught by whole() below, after its source has been compared.
        if (!read.hasProvenance) {
            return page + (read.status.ok() ? " holds no provenance" : " cannot be read back: " + read.status.message);
        }
        if (said.source != source.source) return page + " was made from " + said.source;
        // The name matched just above, so a different hash or size means that the file under this
        // name had other content when the page was made.
        if (said.sourceSha256 != source.sourceSha256 || said.sourceBytes != source.sourceBytes) {
            return page + " was made from another version of " + source.source + " (SHA-256 " + said.sourceSha256 + ")";
        }
        if (!read.whole()) {
            return page + (read.status.ok() ? "'s pixels are not the ones it was made with"
                                            : " cannot be read back: " + read.status.message);
        }
    }
    return "";
}

// Without a default label a compiler can warn when a new Proof value has no case. Proof::extra
// leaves the switch to reach the return at the end, which also covers a value outside the
// enumeration.
const char* proofName(Proof proof) {
    switch (proof) {
        case Proof::proven: return "proven";
        case Proof::missing: return "missing";
        case Proof::changed: return "changed";
        case Proof::unprovable: return "unprovable";
        case Proof::extra: break;
    }
    return "extra";
}

// These codes are also what proveDocument passes to severity() to rank its findings, so a new
// Proof value needs its code here and a rank there.
int proofExitCode(Proof proof) {
    switch (proof) {
        case Proof::proven: return kExitOk;
        case Proof::missing: return kExitMissing;
        case Proof::changed: return kExitChanged;
        case Proof::unprovable: return kExitUnprovable;
        case Proof::extra: break;
    }
    return kExitExtra;
}

namespace {

struct Finding {
    // A default Finding means proven with nothing to remark, which is what "return {}" in
    // provePage gives. The two-argument form leaves pages empty, as only proveDocument fills it.
    Finding() = default;
    Finding(Proof what, std::string why) : proof(what), detail(std::move(why)) {}
    Proof proof = Proof::proven;
    std::string detail;
    std::vector<OutputProof> pages;  // a document's
};

// One page read back against its provenance, the report and its source.
Finding provePage(const OutputReading& reading, const ExpectedOutput& expected, uint64_t maxMemory) {
    if (!reading.status) return {Proof::unprovable, "cannot be read back: " + reading.status.message};
    if (!reading.hasProvenance) return {Proof::unprovable, "it holds no provenance record"};
    const Provenance& said = reading.provenance;
    if (reading.pixelSha256 != said.pixelSha256) {
        return {Proof::changed, "its pixels read back to " + reading.pixelSha256 + ", its provenance says " +
                                    said.pixelSha256};
    }
    // This catches an output that is sound in itself but is not the one reported, such as another
    // page's file copied over this name: its pixels match its own provenance and not the report's
    // hash.
    if (!expected.pixelSha256.empty() && expected.pixelSha256 != reading.pixelSha256) {
        return {Proof::changed, "it holds the page of " + said.source + " (pixels " + reading.pixelSha256 +
                                    "), the report says pixels " + expected.pixelSha256};
    }
    if (!expected.sourceSha256.empty() && expected.sourceSha256 != said.sourceSha256) {
        return {Proof::changed, "it was made from " + said.source + " (" + said.sourceSha256 +
                                    "), the report's source is " + expected.sourceSha256};
    }
    std::error_code error;
    // The source is consulted only if it is still a regular file; the error code keeps the test
    // from throwing. An output whose source has been moved or deleted can still be proven by its
    // own record and the report.
    if (!expected.input.empty() && std::filesystem::is_regular_file(expected.input, error)) {
        std::string sourceSha;
        uint64_t sourceBytes = 0;
        if (fileSha256(expected.input, &sourceSha, &sourceBytes) && sourceSha != said.sourceSha256) {
            // The source changed since (or the output is another's): its pixels decide.
            const CheckReport check = checkFile(expected.input, true, maxMemory);
            // A source saved again with other metadata has a new file hash but decodes to the same
            // pixels, and the output stays proven with a remark. If the source gives no hash,
            // check.sha256 is empty, differs from the output's and is worded as "nothing".
            if (check.sha256 != reading.pixelSha256) {
                return {Proof::changed, "the source " + expected.input + " now decodes to " +
                                            (check.sha256.empty() ? std::string("nothing") : check.sha256) +
                                            ", not to the output's pixels " + reading.pixelSha256};
            }
            return {Proof::proven, "the source's bytes changed since, its pixels did not"};
        }
    }
    return {};
}

// Every page of a document, each finding named by its page; the worst decides.
Finding proveDocument(const ExpectedOutput& expected, uint64_t maxMemory) {
    const DocumentReading reading = readDocumentBack(expected.output, maxMemory);
    if (!reading.status) return {Proof::unprovable, "cannot be read back: " + reading.status.message};
    // Starts as proven and only gets worse. add() raises the proof when the new one is strictly
    // more severe, so among equals the first stays, and joins the details with "; ". A proven page
    // with a remark adds its text without changing the verdict.
    Finding worst;
    auto add = [&](Proof proof, const std::string& detail) {
        if (detail.empty()) return;
        if (severity(proofExitCode(proof)) > severity(proofExitCode(worst.proof))) worst.proof = proof;
        worst.detail += (worst.detail.empty() ? "" : "; ") + detail;
    };
    const std::size_t named = expected.pages.size(), held = reading.pages.size();
    // An empty list means that the report names no pages, not that it expects none, so the count
    // is compared only when there is one.
    if (!expected.pages.empty() && named != held) {
        add(Proof::changed, "it holds " + std::to_string(held) + " pages, the report names " + std::to_string(named));
    }
    for (std::size_t i = 0; i < held; ++i) {
        const ExpectedOutput page = i < named ? expected.pages[i] : ExpectedOutput{};
        Finding found = provePage(reading.pages[i], page, maxMemory);
        // A page past the end of the list was checked against a blank ExpectedOutput, so proven
        // means only that it agrees with itself. It becomes changed because the report does not
        // know it; a worse finding of its own is kept.
        if (i >= named && !expected.pages.empty() && found.proof == Proof::proven) {
            found = {Proof::changed, "a page the report does not name"};
        }
        add(found.proof, found.detail.empty() ? "" : "page " + std::to_string(i + 1) + ": " + found.detail);
        worst.pages.push_back({expected.output, page.input, found.proof, found.detail, {}});
    }
    // With three pages named and two held, this runs for page 3 alone. The document counts as
    // changed, since the file is there, while the entry of the page itself says missing. The
    // entries thus cover the larger of the two counts.
    for (std::size_t i = held; i < named; ++i) {
        add(Proof::changed, "page " + std::to_string(i + 1) + " (" + expected.pages[i].input + ") is missing");
        worst.pages.push_back({expected.output, expected.pages[i].input, Proof::missing, "the document lacks it", {}});
    }
    return worst;
}

}  // namespace

OutputProof proveOutput(const ExpectedOutput& expected, uint64_t maxMemory) {
    OutputProof proof;
    proof.output = expected.output;
    proof.input = expected.input;
    std::error_code error;
    Finding found;
    // Tested before reading, because readBytes would turn an absent file into unprovable instead
    // of missing.
    if (!std::filesystem::exists(expected.output, error)) {
        found = {Proof::missing, "the output is not there"};
    } else if (expected.document) {
        found = proveDocument(expected, maxMemory);
    } else {
        found = provePage(readOutputBack(expected.output, maxMemory), expected, maxMemory);
    }
    proof.proof = found.proof;
    proof.detail = std::move(found.detail);
    proof.pages = std::move(found.pages);
    return proof;
}

// Gives one entry per output, in the order the outputs first appear, each holding what its last
// line says: lines for a, b and a again give a as in the third line, then b. A line that is not a
// JSON object ends the call with a failure, and the entries before it stay in *outputs.
Status expectedOutputs(const std::vector<std::string>& lines, std::vector<ExpectedOutput>* outputs) {
    std::map<std::string, std::size_t> at;  // output -> its index in *outputs
    outputs->clear();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        // With exceptions off, bad text parses to a discarded value, which is not an object, so
        // the test below catches it along with valid JSON of another kind. Empty lines are passed
        // over but still counted in the line number.
        const nlohmann::json line = nlohmann::json::parse(lines[i], nullptr, false);
        if (!line.is_object()) {
            return Status::failure(StatusCode::invalidData, "line " + std::to_string(i + 1) + " is not JSON");
        }
        // A page's record or a document's; not an entry left alone, a document's page
        // (its document's record names it), a summary.
        if (line.contains("record") && line["record"] != "page" && line["record"] != "document") continue;
        if (!line.contains("outcome") || !line.contains("output")) continue;
        const std::string outcome = line.value("outcome", "");
        // A skipped line counts too: it names an output that should be there, so that output is to
        // be proven like a converted one.
        if (outcome != "converted" && outcome != "partial" && outcome != "skipped") continue;
        // A missing key or a value that is not a string reads as "", which provePage takes as
        // nothing to compare. The twin in hex wins when both are present.
        auto string = [&](const char* key) {
            // A name that is not UTF-8 is exact only in its "_bytes" twin.
            const std::string bytes = std::string(key) + "_bytes";
            if (line.contains(bytes) && line[bytes].is_string()) return fromHex(line[bytes].get<std::string>());
            return line.contains(key) && line[key].is_string() ? line[key].get<std::string>() : std::string();
        };
        ExpectedOutput expected;
        expected.input = string("input");
        expected.output = string("output");
        expected.pixelSha256 = string("sha256");
        expected.sourceSha256 = string("source_sha256");
        if (expected.output.empty()) continue;
        if (line.contains("document") && line.contains("sources") && line["sources"].is_array()) {
            // A document's record: its pages, each as a single output's line has it.
            expected.document = true;
            for (const nlohmann::json& page : line["sources"]) {
                if (!page.is_object()) continue;
                auto field = [&](const char* key) {
                    const std::string bytes = std::string(key) + "_bytes";
                    if (page.contains(bytes) && page[bytes].is_string()) return fromHex(page[bytes].get<std::string>());
                    return page.contains(key) && page[key].is_string() ? page[key].get<std::string>() : std::string();
                };
                ExpectedOutput named;
                named.input = field("input");
                // The pages have no file of their own, so each carries the document's path.
                named.output = expected.output;
                named.pixelSha256 = field("sha256");
                named.sourceSha256 = field("source_sha256");
                expected.pages.push_back(std::move(named));
            }
            // A document's line may lack an input of its own; the first page's then stands for it
            // in the proof.
            if (expected.input.empty() && !expected.pages.empty()) expected.input = expected.pages.front().input;
        }
        // The map holds an index because push_back may move the elements. emplace copies the path
        // as its key, so expected can be moved from afterwards, and it leaves an entry that is
        // already there as it was, which is how a repeated output finds its place.
        const auto [where, fresh] = at.emplace(expected.output, outputs->size());
        if (fresh) {
            outputs->push_back(std::move(expected));
        } else {
            (*outputs)[where->second] = std::move(expected);
        }
    }
    return Status::success();
}

// An unknown input is written as null so that the key is always there, while detail and pages are
// left out when empty. A page's entry has its number from 1 and no output, which would repeat the
// line's.
std::string proofJson(const OutputProof& proof) {
    // A brace list whose elements are all pairs beginning with a string becomes an object, not an
    // array; the page entries below are made the same way.
    nlohmann::json line = {{"output", proof.output}};
    line["input"] = proof.input.empty() ? nlohmann::json(nullptr) : nlohmann::json(proof.input);
    line["proof"] = proofName(proof.proof);
    line["exit_code"] = proofExitCode(proof.proof);
    if (!proof.detail.empty()) line["detail"] = proof.detail;
    if (!proof.pages.empty()) {
        nlohmann::json pages = nlohmann::json::array();
        for (std::size_t i = 0; i < proof.pages.size(); ++i) {
            const OutputProof& page = proof.pages[i];
            nlohmann::json entry = {{"page", i + 1}, {"proof", proofName(page.proof)}};
            entry["input"] = page.input.empty() ? nlohmann::json(nullptr) : nlohmann::json(page.input);
            if (!page.detail.empty()) entry["detail"] = page.detail;
            pages.push_back(std::move(entry));
        }
        line["pages"] = std::move(pages);
    }
    return jsonLine(line);
}

}  // namespace vork
