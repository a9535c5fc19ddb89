// `vork convert SRC... --to DIR --format F`: many VORK files to one open format,
// in parallel. One file's failure never stops the batch; the summary lists it.
//
// Output names: a file named on the command line goes to DIR/<name>; a file found
// in a folder named on the command line goes to DIR/<its path below that folder>.
// A ".vork" extension is replaced by the format's, any other name gets it added.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/commands.h"
#include "tools/convert_file.h"
#include "tools/exit_codes.h"

namespace fs = std::filesystem;

namespace tool {

namespace {

struct Job {
    std::string source;
    std::string output;
    std::string refused;  // set when the job fails before any decoding
};

enum class Outcome { pending, converted, truncated, failed };

struct JobResult {
    Outcome outcome = Outcome::pending;
    std::string detail;  // failure reason, or the truncation note
};

std::string lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool hasVorkExtension(const fs::path& path) { return lower(path.extension().string()) == ".vork"; }

bool startsWithVorkMagic(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    char head[4] = {};
    const bool vork = std::fread(head, 1, 4, file) == 4 && std::memcmp(head, "VORK", 4) == 0;
    std::fclose(file);
    return vork;
}

fs::path outputName(const fs::path& source, ImageFormat format) {
    fs::path name = source.filename();
    if (hasVorkExtension(name)) name.replace_extension();
    name += std::string(".") + formatExtension(format);
    return name;
}

// True when `path` lies inside `folder`, judged on the names alone.
bool staysInside(const fs::path& folder, const fs::path& path) {
    const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    if (relative.empty() || relative.is_absolute()) return false;
    for (const fs::path& part : relative) {
        if (part == "..") return false;
    }
    return true;
}

struct Collected {
    std::vector<Job> jobs;
    std::size_t skipped = 0;  // files in folders that are not VORK files
};

void addJob(Collected* collected, std::map<std::string, std::string>* taken, const fs::path& toDir,
            const fs::path& source, const fs::path& relativeOutput) {
    Job job;
    job.source = source.string();
    const fs::path output = toDir / relativeOutput;
    job.output = output.lexically_normal().string();
    if (!staysInside(toDir, output)) {
        job.refused = "its output name would leave the output folder";
    } else {
        const auto [where, fresh] = taken->emplace(job.output, job.source);
        if (!fresh) job.refused = "output " + job.output + " is already made from " + where->second;
    }
    collected->jobs.push_back(std::move(job));
}

Collected collectJobs(const std::vector<std::string>& sources, const fs::path& toDir,
                      ImageFormat format) {
    Collected collected;
    std::map<std::string, std::string> taken;  // output -> source
    std::error_code error;
    for (const std::string& source : sources) {
        const fs::path root(source);
        const fs::file_status status = fs::status(root, error);
        if (error || !fs::exists(status)) {
            collected.jobs.push_back(Job{source, "", "no such file or folder"});
            error.clear();
            continue;
        }
        if (!fs::is_directory(status)) {
            addJob(&collected, &taken, toDir, root, outputName(root, format));
            continue;
        }
        std::vector<fs::path> files;
        std::vector<Job> unreadable;
        fs::recursive_directory_iterator walk(root, error);
        if (error) {
            collected.jobs.push_back(Job{source, "", "cannot list folder: " + error.message()});
            error.clear();
            continue;
        }
        for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
            if (error) break;
            const fs::directory_entry& entry = *walk;
            // Never read back what this run writes.
            if (entry.is_directory(error) && fs::equivalent(entry.path(), toDir, error)) {
                walk.disable_recursion_pending();
                continue;
            }
            if (entry.is_regular_file(error)) files.push_back(entry.path());
        }
        if (error) {
            collected.jobs.push_back(Job{source, "", "cannot list folder: " + error.message()});
            error.clear();
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            if (!hasVorkExtension(file) && !startsWithVorkMagic(file)) {
                ++collected.skipped;
                continue;
            }
            const fs::path relative = file.lexically_relative(root);
            addJob(&collected, &taken, toDir, file,
                   relative.parent_path() / outputName(file, format));
        }
    }
    return collected;
}

class Progress {
public:
    Progress(std::size_t total, bool enabled)
        : total_(total), enabled_(enabled), bar_(enabled && isatty(STDERR_FILENO)),
          start_(std::chrono::steady_clock::now()) {}

    // Called by workers as each file finishes.
    void finished(const Job& job, const JobResult& result) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        if (result.outcome == Outcome::failed) ++failed_;
        changed_ = true;
        wake_.notify_one();  // the bar, or the end of the batch
        if (!enabled_ || bar_) return;
        switch (result.outcome) {
            case Outcome::converted:
                std::fprintf(stderr, "[%zu/%zu] ok %s -> %s\n", done_, total_, job.source.c_str(),
                             job.output.c_str());
                break;
            case Outcome::truncated:
                std::fprintf(stderr, "[%zu/%zu] truncated %s -> %s: %s\n", done_, total_,
                             job.source.c_str(), job.output.c_str(), result.detail.c_str());
                break;
            default:
                std::fprintf(stderr, "[%zu/%zu] FAILED %s: %s\n", done_, total_, job.source.c_str(),
                             result.detail.c_str());
                break;
        }
    }

    // Runs on the main thread until every file is done, redrawing the bar.
    void waitAll() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (done_ < total_) {
            wake_.wait_for(lock, std::chrono::milliseconds(200));
            // A few redraws a second are enough for the eye, however fast files go.
            const auto now = std::chrono::steady_clock::now();
            if (bar_ && changed_ && now - lastDraw_ >= std::chrono::milliseconds(100)) {
                lastDraw_ = now;
                draw();
            }
        }
        if (bar_) {
            draw();
            std::fputc('\n', stderr);
        }
    }

private:
    void draw() {
        changed_ = false;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const int width = 30;
        const int filled = total_ == 0 ? width : int(width * done_ / total_);
        char bar[width + 1];
        for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
        bar[width] = 0;
        std::fprintf(stderr, "\r[%s] %zu/%zu %3d%%  %zu failed  %.1f files/s ", bar, done_, total_,
                     total_ == 0 ? 100 : int(100 * done_ / total_), failed_,
                     seconds > 0 ? double(done_) / seconds : 0.0);
        std::fflush(stderr);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::size_t total_;
    std::size_t done_ = 0;
    std::size_t failed_ = 0;
    bool enabled_;
    bool bar_;
    bool changed_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_{};
};

JobResult runJob(const Job& job, ImageFormat format, uint64_t maxMemory) {
    JobResult result;
    if (!job.refused.empty()) {
        result.outcome = Outcome::failed;
        result.detail = job.refused;
        return result;
    }
    const Conversion conversion = convertFile(job.source, job.output, format, maxMemory);
    if (!conversion.status) {
        result.outcome = Outcome::failed;
        // convertFile names the file; the summary already does.
        std::string why = conversion.status.message;
        const std::string prefix = job.source + ": ";
        if (why.compare(0, prefix.size(), prefix) == 0) why.erase(0, prefix.size());
        result.detail = why;
    } else if (conversion.result.truncated()) {
        result.outcome = Outcome::truncated;
        result.detail = describeTruncation(conversion.result);
    } else {
        result.outcome = Outcome::converted;
    }
    return result;
}

}  // namespace

int runConvert(const ConvertArgs& args) {
    const ImageFormat format = formatFromName(args.format);
    if (format != ImageFormat::png && format != ImageFormat::tiff && format != ImageFormat::pbm) {
        std::fprintf(stderr, "vork convert: --format must be png, tiff or pbm\n");
        return kExitUsage;
    }
    std::error_code error;
    const fs::path toDir(args.to);
    fs::create_directories(toDir, error);
    if (!fs::is_directory(toDir, error)) {
        std::fprintf(stderr, "vork convert: cannot make the output folder %s%s%s\n", args.to.c_str(),
                     error ? ": " : "", error ? error.message().c_str() : "");
        return kExitCannotWrite;
    }

    Collected collected = collectJobs(args.sources, toDir, format);
    std::vector<Job>& jobs = collected.jobs;
    // Folders first, on this thread: the workers then only make files.
    for (Job& job : jobs) {
        if (!job.refused.empty()) continue;
        fs::create_directories(fs::path(job.output).parent_path(), error);
        if (error) {
            job.refused = "cannot make folder " + fs::path(job.output).parent_path().string() + ": " +
                          error.message();
            error.clear();
        }
    }

    unsigned jobCount = args.jobs != 0 ? args.jobs : std::max(1u, std::thread::hardware_concurrency());
    jobCount = unsigned(std::min<std::size_t>(jobCount, std::max<std::size_t>(jobs.size(), 1)));

    // The batch's bound, shared evenly: each job may hold one decode's worth.
    const uint64_t jobMemory = args.maxMemory / jobCount;
    std::vector<JobResult> results(jobs.size());
    Progress progress(jobs.size(), !args.quiet);
    std::atomic<std::size_t> next{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < jobCount; ++i) {
        workers.emplace_back([&] {
            for (std::size_t index = next++; index < jobs.size(); index = next++) {
                results[index] = runJob(jobs[index], format, jobMemory);
                progress.finished(jobs[index], results[index]);
            }
        });
    }
    progress.waitAll();
    for (std::thread& worker : workers) worker.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::size_t converted = 0, truncated = 0, failed = 0;
    for (const JobResult& result : results) {
        if (result.outcome == Outcome::failed) {
            ++failed;
        } else {
            ++converted;
            if (result.outcome == Outcome::truncated) ++truncated;
        }
    }
    std::printf("converted: %zu of %zu files in %.2f s (%.1f files/s, %u jobs)\n", converted,
                jobs.size(), seconds, seconds > 0 ? double(converted) / seconds : 0.0, jobCount);
    if (truncated != 0) {
        std::printf("truncated: %zu (written as far as the data goes, the rest blank)\n", truncated);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (results[i].outcome == Outcome::truncated) {
                std::printf("  %s: %s\n", jobs[i].source.c_str(), results[i].detail.c_str());
            }
        }
    }
    if (failed != 0) {
        std::printf("failed: %zu\n", failed);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (results[i].outcome == Outcome::failed) {
                std::printf("  %s: %s\n", jobs[i].source.c_str(), results[i].detail.c_str());
            }
        }
    }
    if (collected.skipped != 0) {
        std::printf("skipped: %zu (files in folders that are not VORK files)\n", collected.skipped);
    }
    std::fflush(stdout);
    return failed != 0 ? kExitSomeFailed : kExitOk;
}

}  // namespace tool
