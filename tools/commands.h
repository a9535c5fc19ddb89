// The subcommands of the tool; each returns the process's exit code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

struct InfoArgs {
    std::vector<std::string> files;
    bool check = false;
};
int runInfo(const InfoArgs& args);

struct DecodeArgs {
    std::string input;
    std::string output;
    std::string format;  // empty: from the output's extension
    uint64_t maxMemory = uint64_t(256) << 20;  // bytes a decode may allocate
};
int runDecode(const DecodeArgs& args);

struct EncodeArgs {
    std::string input;
    std::string output;
    std::string inputFormat;  // empty: from the input's first bytes, then its extension
    unsigned variant = 2;
    unsigned blackIndex = 0;
    bool bottomUp = false;
    unsigned escapeWidth = 3;
    int threshold = 128;
    uint64_t maxMemory = uint64_t(256) << 20;  // bytes reading the image may allocate
};
int runEncode(const EncodeArgs& args);

struct ConvertArgs {
    std::vector<std::string> sources;
    std::string to;
    std::string format;
    unsigned jobs = 0;  // 0: one per core
    uint64_t maxMemory = uint64_t(1) << 30;  // bytes all jobs together may allocate
    bool quiet = false;
};
int runConvert(const ConvertArgs& args);

}  // namespace tool
