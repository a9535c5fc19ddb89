// Word recall as a search index sees it, and running the system's readers, for
// the recognition tests of the library and of the tool alike.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace ocrtest {

// A shell command's standard output.
inline std::string run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, got);
    return out;
}

// Words as a search index sees them: runs of letters and digits, lower case, of
// two characters or more (single characters are mostly bullets and stray marks).
inline std::map<std::string, int> wordsOf(const std::string& text) {
    std::map<std::string, int> words;
    std::string word;
    auto end = [&] {
        if (word.size() >= 2) ++words[word];
        word.clear();
    };
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            word += char(std::tolower(static_cast<unsigned char>(c)));
        } else {
            end();
        }
    }
    end();
    return words;
}

// The share of the reference's words (counted with repeats) that `found` holds.
inline double recall(const std::map<std::string, int>& reference, const std::map<std::string, int>& found) {
    int total = 0, hit = 0;
    for (const auto& [word, count] : reference) {
        total += count;
        const auto it = found.find(word);
        hit += std::min(count, it == found.end() ? 0 : it->second);
    }
    return total == 0 ? 1.0 : double(hit) / total;
}

}  // namespace ocrtest
