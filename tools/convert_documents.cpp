#include "tools/convert_documents.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "tools/document.h"
#include "tools/exit_codes.h"

namespace fs = std::filesystem;

namespace tool {

void addConvertDocumentOptions(CLI::App* convert, ConvertDocumentArgs* args) {
    CLI::Option* perFolder = convert->add_flag(
        "--document-per-folder", args->documentPerFolder,
        "one document per folder of pages: a PDF, or a multi-page TIFF with --format tiff; pages "
        "in natural order of their names (page2 before page10)");
    const std::size_t before = convert->get_options().size();
    addDocumentFlags(convert, &args->document, true);
    // The document options mean nothing to a file-by-file conversion: refused there.
    const std::vector<CLI::Option*> options = convert->get_options();
    for (std::size_t i = before; i < options.size(); ++i) options[i]->needs(perFolder);
}

namespace {

struct Document {
    std::string output;
    std::vector<std::string> pages;
};

bool isVorkPage(const fs::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".vork") return true;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    char head[4] = {};
    const bool vork = std::fread(head, 1, 4, file) == 4 && std::memcmp(head, "VORK", 4) == 0;
    std::fclose(file);
    return vork;
}

struct Collected {
    std::vector<Document> documents;
    std::vector<std::string> problems;  // SRCs that could not be read
};

Collected collectDocuments(const std::vector<std::string>& sources, const fs::path& toDir,
                           const std::string& extension) {
    Collected collected;
    for (const std::string& source : sources) {
        const fs::path root(source);
        std::error_code error;
        if (!fs::is_directory(root, error)) {
            if (!fs::exists(root, error)) {
                collected.problems.push_back(source + ": no such file or folder");
                continue;
            }
            fs::path name = root.filename();
            name.replace_extension(extension);
            collected.documents.push_back({(toDir / name).string(), {source}});
            continue;
        }
        // Folder -> its pages, the folders in name order.
        std::map<fs::path, std::vector<std::string>> folders;
        fs::recursive_directory_iterator walk(root, error);
        for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
            const fs::directory_entry& entry = *walk;
            std::error_code ignored;
            if (entry.is_directory(ignored) && fs::equivalent(entry.path(), toDir, ignored)) {
                walk.disable_recursion_pending();  // never read back what this run writes
                continue;
            }
            if (entry.is_regular_file(ignored) && isVorkPage(entry.path())) {
                folders[entry.path().parent_path()].push_back(entry.path().string());
            }
        }
        if (error) collected.problems.push_back(source + ": cannot list: " + error.message());
        for (auto& [folder, pages] : folders) {
            std::sort(pages.begin(), pages.end(), [](const std::string& a, const std::string& b) {
                return naturalLess(fs::path(a).filename().string(), fs::path(b).filename().string());
            });
            const fs::path below = folder.lexically_relative(root);
            fs::path name = below.empty() || below == "." ? fs::absolute(root).lexically_normal().filename()
                                                          : below;
            if (name.empty()) name = fs::absolute(root).lexically_normal().parent_path().filename();
            name += extension;
            collected.documents.push_back({(toDir / name).lexically_normal().string(), pages});
        }
    }
    // Two folders with one output name (a SRC folder's own pages and a folder of
    // the same name below it): neither may replace the other.
    std::map<std::string, std::string> taken;
    std::vector<Document> kept;
    for (Document& document : collected.documents) {
        const auto [where, fresh] = taken.emplace(document.output, document.pages.front());
        if (fresh) {
            kept.push_back(std::move(document));
        } else {
            collected.problems.push_back(document.pages.front() + ": its document " + document.output +
                                         " is already made from the folder of " + where->second);
        }
    }
    collected.documents = std::move(kept);
    return collected;
}

}  // namespace

int runConvertDocuments(const ConvertArgs& convert, const ConvertDocumentArgs& args) {
    const ImageFormat format = formatFromName(convert.format);
    if (format != ImageFormat::pdf && format != ImageFormat::tiff) {
        std::fprintf(stderr, "vork convert: --document-per-folder makes pdf or tiff documents\n");
        return kExitUsage;
    }
    DocumentFlags flags = args.document;
    flags.jobs = convert.jobs;
    DocumentOptions options;
    const vork::Status parsed = documentOptions(flags, format, &options);
    if (!parsed) {
        std::fprintf(stderr, "vork convert: %s\n", parsed.message.c_str());
        return kExitUsage;
    }
    const fs::path toDir(convert.to);
    std::error_code error;
    fs::create_directories(toDir, error);
    if (!fs::is_directory(toDir, error)) {
        std::fprintf(stderr, "vork convert: cannot make the output folder %s\n", convert.to.c_str());
        return kExitCannotWrite;
    }
    const Collected collected =
        collectDocuments(convert.sources, toDir, std::string(".") + formatExtension(format));

    const auto start = std::chrono::steady_clock::now();
    std::size_t written = 0, pages = 0, failed = collected.problems.size(), partial = 0;
    std::vector<std::string> report = collected.problems;
    for (const Document& document : collected.documents) {
        fs::create_directories(fs::path(document.output).parent_path(), error);
        const DocumentResult result = makeDocument(document.pages, document.output, options);
        const std::vector<std::string> lines = describeDocumentPages(result);
        if (result.written) {
            ++written;
            pages += document.pages.size();
            if (!lines.empty()) ++partial;
        } else {
            ++failed;
            report.push_back(document.output + ": not written: " + result.status.message);
        }
        if (!convert.quiet) {
            std::fprintf(stderr, "%s %s (%zu pages)\n", result.written ? "ok" : "FAILED",
                         document.output.c_str(), document.pages.size());
        }
        // A document not written has its reason, naming the page, above.
        if (result.written) {
            for (const std::string& line : lines) report.push_back(document.output + ": " + line);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("documents: %zu of %zu written, %zu pages in %.2f s (%.1f pages/s)\n", written,
                collected.documents.size() + collected.problems.size(), pages, seconds,
                seconds > 0 ? double(pages) / seconds : 0.0);
    if (partial != 0) std::printf("partial: %zu (damaged pages kept with the rows they hold)\n", partial);
    if (failed != 0) std::printf("failed: %zu\n", failed);
    for (const std::string& line : report) std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
    return failed != 0 || partial != 0 ? kExitSomeFailed : kExitOk;
}

}  // namespace tool
