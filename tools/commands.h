// The subcommands of the tool; each returns the process's exit code.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vork/archive.h"

namespace vork::cli {

struct InfoArgs {
    std::vector<std::string> files;
    bool check = false;
    bool json = false;
};
int runInfo(const InfoArgs& args);

struct CheckArgs {
    std::vector<std::string> sources;
    bool json = false;
    bool hash = false;
    unsigned jobs = 0;  // 0: one per core
    bool quiet = false;
    bool ocr = false;             // recognise each page's text and say what was found
    std::string ocrLang = "eng";  // languages, joined by '+'
    std::string dpi;              // for recognition: a number, "auto", or empty for none
};
int runCheck(const CheckArgs& args);

struct DecodeArgs {
    std::string input;
    std::string output;  // empty: the input's name with .png
    std::string format;  // empty: from the output's extension
    std::string dpi;     // a number, "auto", or empty for none
    bool partial = false;
    bool overwrite = false;
    uint64_t maxMemory = uint64_t(256) << 20;  // bytes the decode may allocate
    bool pdfa = false;     // a PDF output's, as merge takes them
    std::string title;
    std::string created;
};
int runDecode(const DecodeArgs& args);

struct EncodeArgs {
    std::string input;
    std::string output;
    std::string inputFormat;  // empty: from the input's first bytes, then its extension
    unsigned variant = 2;
    unsigned blackIndex = 0;
    bool bottomUp = false;
    unsigned escapeWidth = 0;  // 3 or 6; 0 (auto): 3 unless a run needs 6
    int threshold = 128;
    bool overwrite = false;
    uint64_t maxMemory = uint64_t(256) << 20;  // bytes reading and encoding the image may allocate
};
int runEncode(const EncodeArgs& args);

struct ConvertArgs {
    std::vector<std::string> sources;
    std::string filesFrom;
    bool nullSeparated = false;  // --files-from's names end in NUL, not a newline
    std::string to;
    std::string format;
    std::string dpi;
    std::string shard;
    std::string report;
    unsigned jobs = 0;  // 0: one per core
    bool quiet = false;
    bool partial = false;
    bool overwrite = false;
    bool skipExisting = false;
    bool keepExtension = false;  // P.vork -> P.vork.tif, keeping P, P.vork and P.VORK apart
    uint64_t maxMemory = uint64_t(1) << 30;  // bytes all jobs together may allocate
    bool pdfa = false;     // PDF outputs', as merge takes them (no --title: it would name all alike)
    std::string created;
    bool ocr = false;  // PDF outputs' text layer and sidecars, as merge takes them
    std::string ocrLang = "eng";
    std::string ocrSidecar;
};
int runConvert(const ConvertArgs& args);
// What a convert run was asked, as its report's summary names it ("arguments"),
// with the jobs it ran.
nlohmann::json convertArguments(const ConvertArgs& args, unsigned jobs);

struct VerifyArgs {
    std::vector<std::string> reports;  // a run's --report files
    std::vector<std::string> to;       // target folders: files there no report made are extra
    std::string sources;               // with no report: the run's root, where provenance names the sources
    unsigned jobs = 0;                 // 0: one per core
    bool json = false;
    bool quiet = false;
};
int runVerify(const VerifyArgs& args);

}  // namespace vork::cli
