// `vork verify`: proves a migration. Every output a run's report names (or, with
// no report, every output found in the target folder) is read back by readers
// we did not write and compared with its provenance, the report and the source
// (vork/archive/verify.h); files in the target folder that no report line made
// are listed as extra. Exit code: the worst finding's (10 missing, 11 changed,
// 12 unprovable, 13 extra; changed worst), 0 when every output is proven.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "support/progress.h"
#include "vork/archive.h"

namespace fs = std::filesystem;

namespace vork::cli {

namespace {

std::string canonical(const std::string& path) {
    std::error_code error;
    const fs::path full = fs::weakly_canonical(fs::path(path), error);
    return error ? fs::path(path).lexically_normal().string() : full.string();
}

bool readLines(const std::string& path, std::vector<std::string>* lines) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    for (std::string line; std::getline(file, line);) lines->push_back(line);
    return !file.bad();
}

// Every regular file below `folder`, the hidden temporaries of a killed run too.
std::vector<std::string> filesBelow(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error)) files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int runVerify(const VerifyArgs& args) {
    std::vector<ExpectedOutput> expected;
    std::set<std::string> reports;  // canonical: a report inside the target folder is not extra
    for (const std::string& path : args.reports) {
        std::vector<std::string> lines;
        if (!readLines(path, &lines)) {
            std::fprintf(stderr, "vork verify: cannot read the report %s\n", path.c_str());
            return kExitUnreadable;
        }
        std::vector<ExpectedOutput> outputs;
        if (const Status parsed = expectedOutputs(lines, &outputs); !parsed) {
            std::fprintf(stderr, "vork verify: %s: %s\n", path.c_str(), parsed.message.c_str());
            return kExitInvalidData;
        }
        expected.insert(expected.end(), outputs.begin(), outputs.end());
        reports.insert(canonical(path));
    }
    std::vector<OutputProof> proofs;
    std::set<std::string> named;
    for (const ExpectedOutput& output : expected) named.insert(canonical(output.output));
    for (const std::string& folder : args.to) {
        if (!fs::is_directory(folder)) {
            std::fprintf(stderr, "vork verify: %s is not a folder\n", folder.c_str());
            return kExitUnreadable;
        }
        for (const std::string& file : filesBelow(folder)) {
            const std::string key = canonical(file);
            if (named.count(key) != 0 || reports.count(key) != 0) continue;
            if (args.reports.empty()) {
                // No report: each output stands on its own record and its source below --sources.
                ExpectedOutput found;
                found.output = file;
                const DocumentReading document = readDocumentBack(file);
                auto sourceOf = [&](const OutputReading& page) {
                    return page.hasProvenance && !args.sources.empty()
                               ? (fs::path(args.sources) / page.provenance.source).string()
                               : std::string();
                };
                if (document.status.ok() && document.pages.size() > 1) {
                    // A document: each page against the source its own record names.
                    found.document = true;
                    for (const OutputReading& page : document.pages) {
                        ExpectedOutput expectedPage;
                        expectedPage.output = file;
                        expectedPage.input = sourceOf(page);
                        found.pages.push_back(std::move(expectedPage));
                    }
                    expected.push_back(found);
                    named.insert(key);
                    continue;
                }
                const OutputReading reading =
                    document.pages.size() == 1 ? document.pages.front() : readOutputBack(file);
                found.input = sourceOf(reading);
                if (reading.hasProvenance || reading.status.ok()) {
                    expected.push_back(found);
                    named.insert(key);
                    continue;
                }
            }
            proofs.push_back(OutputProof{file, "", Proof::extra, "no report line made it", {}});
        }
    }
    if (expected.empty() && proofs.empty()) {
        std::fprintf(stderr, "vork verify: give a run's report (--report) or its target folder (--to)\n");
        return kExitUsage;
    }

    const std::size_t extras = proofs.size();
    proofs.resize(extras + expected.size());
    Progress progress(expected.size(), !args.quiet && !args.json);
    progress.run(threadCount(args.jobs, expected.size()), [&](std::size_t i) {
        proofs[extras + i] = proveOutput(expected[i]);
        const OutputProof& p = proofs[extras + i];
        progress.finished(p.proof != Proof::proven, std::string(proofName(p.proof)) + " " + p.output);
    });
    std::stable_sort(proofs.begin(), proofs.end(),
                     [](const OutputProof& a, const OutputProof& b) { return a.output < b.output; });

    int worst = kExitOk;
    std::size_t counts[5] = {};
    for (const OutputProof& proof : proofs) {
        worst = worseOf(worst, proofExitCode(proof.proof));
        ++counts[int(proof.proof)];
        if (args.json) {
            std::printf("%s\n", proofJson(proof).c_str());
        } else if (proof.proof != Proof::proven) {
            std::printf("%s %s%s%s: %s\n", proofName(proof.proof), proof.output.c_str(),
                        proof.input.empty() ? "" : " from ", proof.input.c_str(), proof.detail.c_str());
        }
    }
    if (interruptSignal() != 0) return interruptExitCode();
    if (!args.json) {
        std::printf("proven: %zu of %zu outputs", counts[int(Proof::proven)], expected.size());
        for (const Proof proof : {Proof::missing, Proof::changed, Proof::unprovable, Proof::extra}) {
            if (counts[int(proof)] != 0) std::printf(", %s: %zu", proofName(proof), counts[int(proof)]);
        }
        std::printf("\n");
    }
    return worst;
}

}  // namespace vork::cli
