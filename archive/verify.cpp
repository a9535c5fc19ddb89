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

namespace vork {

namespace {

Status readBytes(const std::string& path, std::vector<uint8_t>* bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return Status::failure(StatusCode::unreadable, "cannot be opened");
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) return Status::failure(StatusCode::unreadable, "cannot be read");
    return Status::success();
}

bool isPdf(const std::vector<uint8_t>& bytes) {
    return bytes.size() >= 5 && std::string(bytes.begin(), bytes.begin() + 5) == "%PDF-";
}

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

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
    if (isPdf(bytes)) {
        reading.status = detail::readPdfBack(bytes, &image, &record);
        format = ImageFormat::tiff;
        if (!reading.status) return reading;
    } else {
        record = text(bytes);
    }
    reading.hasProvenance = parseProvenance(record, &reading.provenance);
    if (format != ImageFormat::tiff && format != ImageFormat::png && format != ImageFormat::pbm) {
        reading.status = Status::failure(StatusCode::unsupported, "not a TIFF, PNG, PBM or PDF");
        return reading;
    }
    ReadOptions options;
    options.maxMemory = maxMemory;
    Bitmap bitmap;
    ReadInfo info;
    reading.status = readImage(image, format, options, &bitmap, &info);
    if (!reading.status) return reading;
    if (info.thresholded || info.extraPages) {
        reading.status = Status::failure(StatusCode::unsupported,
                                         info.thresholded ? "not a bilevel image" : "more than one page");
        return reading;
    }
    reading.width = bitmap.width;
    reading.height = bitmap.height;
    reading.pixelSha256 = pixelHash(bitmap);
    return reading;
}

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

OutputProof proveOutput(const ExpectedOutput& expected, uint64_t maxMemory) {
    OutputProof proof;
    proof.output = expected.output;
    proof.input = expected.input;
    auto found = [&](Proof what, std::string why) {
        proof.proof = what;
        proof.detail = std::move(why);
        return proof;
    };
    std::error_code error;
    if (!std::filesystem::exists(expected.output, error)) return found(Proof::missing, "the output is not there");
    const OutputReading reading = readOutputBack(expected.output, maxMemory);
    if (!reading.status) return found(Proof::unprovable, "cannot be read back: " + reading.status.message);
    if (!reading.hasProvenance) return found(Proof::unprovable, "it holds no provenance record");
    const Provenance& said = reading.provenance;
    if (reading.pixelSha256 != said.pixelSha256) {
        return found(Proof::changed, "its pixels read back to " + reading.pixelSha256 + ", its provenance says " +
                                         said.pixelSha256);
    }
    if (!expected.pixelSha256.empty() && expected.pixelSha256 != reading.pixelSha256) {
        return found(Proof::changed, "it holds the page of " + said.source + " (pixels " + reading.pixelSha256 +
                                         "), the report says pixels " + expected.pixelSha256);
    }
    if (!expected.sourceSha256.empty() && expected.sourceSha256 != said.sourceSha256) {
        return found(Proof::changed, "it was made from " + said.source + " (" + said.sourceSha256 +
                                         "), the report's source is " + expected.sourceSha256);
    }
    if (!expected.input.empty() && std::filesystem::is_regular_file(expected.input, error)) {
        std::string sourceSha;
        uint64_t sourceBytes = 0;
        if (fileSha256(expected.input, &sourceSha, &sourceBytes) && sourceSha != said.sourceSha256) {
            // The source changed since (or the output is another's): its pixels decide.
            const CheckReport check = checkFile(expected.input, true, maxMemory);
            if (check.sha256 != reading.pixelSha256) {
                return found(Proof::changed, "the source " + expected.input + " now decodes to " +
                                                 (check.sha256.empty() ? std::string("nothing") : check.sha256) +
                                                 ", not to the output's pixels " + reading.pixelSha256);
            }
            return found(Proof::proven, "the source's bytes changed since, its pixels did not");
        }
    }
    return proof;
}

Status expectedOutputs(const std::vector<std::string>& lines, std::vector<ExpectedOutput>* outputs) {
    std::map<std::string, std::size_t> at;  // output -> its index in *outputs
    outputs->clear();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        const nlohmann::json line = nlohmann::json::parse(lines[i], nullptr, false);
        if (!line.is_object()) {
            return Status::failure(StatusCode::invalidData, "line " + std::to_string(i + 1) + " is not JSON");
        }
        if (!line.contains("outcome") || !line.contains("output")) continue;  // a summary, a file left alone
        const std::string outcome = line.value("outcome", "");
        if (outcome != "converted" && outcome != "partial" && outcome != "skipped") continue;
        auto string = [&](const char* key) {
            // A name that is not UTF-8 is exact only in its "_bytes" twin.
            const std::string bytes = std::string(key) + "_bytes";
            if (line.contains(bytes) && line[bytes].is_string()) {
                const std::string hex = line[bytes].get<std::string>();
                std::string raw;
                for (std::size_t k = 0; k + 1 < hex.size(); k += 2) {
                    raw += char(std::stoi(hex.substr(k, 2), nullptr, 16));
                }
                return raw;
            }
            return line.contains(key) && line[key].is_string() ? line[key].get<std::string>() : std::string();
        };
        ExpectedOutput expected{string("input"), string("output"), string("sha256"), string("source_sha256")};
        if (expected.output.empty()) continue;
        const auto [where, fresh] = at.emplace(expected.output, outputs->size());
        if (fresh) {
            outputs->push_back(std::move(expected));
        } else {
            (*outputs)[where->second] = std::move(expected);
        }
    }
    return Status::success();
}

std::string proofJson(const OutputProof& proof) {
    nlohmann::json line = {{"output", proof.output}};
    line["input"] = proof.input.empty() ? nlohmann::json(nullptr) : nlohmann::json(proof.input);
    line["proof"] = proofName(proof.proof);
    line["exit_code"] = proofExitCode(proof.proof);
    if (!proof.detail.empty()) line["detail"] = proof.detail;
    return jsonLine(line);
}

}  // namespace vork
