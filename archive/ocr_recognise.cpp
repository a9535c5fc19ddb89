// The recognition module (vork-ocr.so): recognition with Tesseract's C++ API,
// handed out through one C symbol, which the archive layer looks up when a run
// first asks for text (ocr_module.cpp). An engine takes a few hundred
// milliseconds to load its language data, so each thread keeps the engines it
// has made, one per data folder and language, for the pages that follow.
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <memory>
#include <utility>

#include "vork/archive/ocr.h"

namespace vork::ocr {

namespace {

using Engine = tesseract::TessBaseAPI;

// The engine of this thread for (dataPath, language), made on first use; null when
// the language data cannot be loaded.
Engine* engineFor(const OcrOptions& options) {
    thread_local std::map<std::pair<std::string, std::string>, std::unique_ptr<Engine>> engines;
    auto& slot = engines[{options.dataPath, options.language}];
    if (!slot) {
        auto engine = std::make_unique<Engine>();
        const char* path = options.dataPath.empty() ? nullptr : options.dataPath.c_str();
        if (engine->Init(path, options.language.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
            engines.erase({options.dataPath, options.language});
            return nullptr;
        }
        // Whole pages of text: let the layout analysis find columns and blocks.
        engine->SetPageSegMode(tesseract::PSM_AUTO);
        slot = std::move(engine);
    }
    return slot.get();
}

Box boxAt(const tesseract::ResultIterator& it, tesseract::PageIteratorLevel level) {
    int left = 0, top = 0, right = 0, bottom = 0;
    it.BoundingBox(level, &left, &top, &right, &bottom);
    Box box;
    box.left = uint32_t(std::max(left, 0));
    box.top = uint32_t(std::max(top, 0));
    box.right = uint32_t(std::max(right, left));
    box.bottom = uint32_t(std::max(bottom, top));
    return box;
}

std::string textAt(const tesseract::ResultIterator& it, tesseract::PageIteratorLevel level) {
    std::unique_ptr<char[]> text(it.GetUTF8Text(level));
    std::string out = text ? std::string(text.get()) : std::string();
    // A word holds no white space; the engine sometimes ends one with a space.
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }),
              out.end());
    return out;
}

// Keeps boxes inside the page: the engine may pad one by a pixel.
void clamp(Box& box, uint32_t width, uint32_t height) {
    box.right = std::min(box.right, width);
    box.bottom = std::min(box.bottom, height);
    box.left = std::min(box.left, box.right);
    box.top = std::min(box.top, box.bottom);
}

Status recogniseWithEngine(const Bitmap& bitmap, double dpi, const OcrOptions& options, PageText* text) {
    if (text == nullptr) return Status::failure(StatusCode::invalidArgument, "the text output is null");
    *text = PageText{};
    if (bitmap.width == 0 || bitmap.height == 0 || bitmap.width > 0x7FFFFFFF ||
        bitmap.pixels.size() < std::size_t(bitmap.stride) * bitmap.height ||
        bitmap.stride < (bitmap.width + 7) / 8) {
        return Status::failure(StatusCode::invalidArgument, "no page to recognise");
    }
    if (options.language.empty()) {
        return Status::failure(StatusCode::invalidArgument, "no language to recognise");
    }
    const double resolution = std::isfinite(dpi) && dpi > 0 ? dpi : kDefaultOcrDpi;
    // The engine parallelises inside a page with OpenMP; the callers run one page
    // per job, so each recognition keeps to the thread it runs on. Some of its
    // parallel loops name their own thread count, which overrides the number of
    // threads: only no active parallel level at all holds them to one. (The
    // setting is the process's; nothing else in it uses OpenMP.)
    omp_set_num_threads(1);
    omp_set_max_active_levels(0);
    Engine* engine = engineFor(options);
    if (engine == nullptr) {
        return Status::failure(StatusCode::unsupported,
                               "cannot load the OCR language data for \"" + options.language +
                                   "\" (Debian: tesseract-ocr-" + options.language.substr(0, options.language.find('+')) +
                                   ")");
    }
    // The engine's binary images have 1 for white: ours have 1 for black.
    std::vector<uint8_t> inverted(bitmap.pixels.begin(),
                                  bitmap.pixels.begin() + std::size_t(bitmap.stride) * bitmap.height);
    for (uint8_t& byte : inverted) byte = uint8_t(~byte);
    engine->SetImage(inverted.data(), int(bitmap.width), int(bitmap.height), 0, int(bitmap.stride));
    engine->SetSourceResolution(int(std::lround(resolution)));
    text->width = bitmap.width;
    text->height = bitmap.height;
    text->dpi = resolution;
    text->language = options.language;
    if (engine->Recognize(nullptr) != 0) {
        engine->Clear();
        return Status::failure(StatusCode::invalidData, "the OCR engine could not read the page");
    }
    std::unique_ptr<tesseract::ResultIterator> it(engine->GetIterator());
    using L = tesseract::PageIteratorLevel;
    if (it) {
        do {
            if (it->Empty(L::RIL_WORD)) continue;
            const std::string word = textAt(*it, L::RIL_WORD);
            if (word.empty()) continue;
            if (text->blocks.empty() || it->IsAtBeginningOf(L::RIL_BLOCK)) {
                text->blocks.push_back(Block{boxAt(*it, L::RIL_BLOCK), {}});
            }
            Block& block = text->blocks.back();
            if (block.paragraphs.empty() || it->IsAtBeginningOf(L::RIL_PARA)) {
                block.paragraphs.push_back(Paragraph{boxAt(*it, L::RIL_PARA), {}});
            }
            Paragraph& paragraph = block.paragraphs.back();
            if (paragraph.lines.empty() || it->IsAtBeginningOf(L::RIL_TEXTLINE)) {
                paragraph.lines.push_back(Line{boxAt(*it, L::RIL_TEXTLINE), {}});
            }
            Word found{word, boxAt(*it, L::RIL_WORD), std::clamp(it->Confidence(L::RIL_WORD), 0.0f, 100.0f)};
            clamp(found.box, bitmap.width, bitmap.height);
            if (found.box.width() == 0 || found.box.height() == 0) continue;
            paragraph.lines.back().words.push_back(std::move(found));
        } while (it->Next(L::RIL_WORD));
    }
    engine->Clear();
    // Structure without words (a block whose only word was dropped) says nothing.
    for (Block& block : text->blocks) {
        for (Paragraph& paragraph : block.paragraphs) {
            paragraph.lines.erase(std::remove_if(paragraph.lines.begin(), paragraph.lines.end(),
                                                 [](const Line& line) { return line.words.empty(); }),
                                  paragraph.lines.end());
            for (Line& line : paragraph.lines) clamp(line.box, bitmap.width, bitmap.height);
            clamp(paragraph.box, bitmap.width, bitmap.height);
        }
        block.paragraphs.erase(
            std::remove_if(block.paragraphs.begin(), block.paragraphs.end(),
                           [](const Paragraph& paragraph) { return paragraph.lines.empty(); }),
            block.paragraphs.end());
        clamp(block.box, bitmap.width, bitmap.height);
    }
    text->blocks.erase(std::remove_if(text->blocks.begin(), text->blocks.end(),
                                      [](const Block& block) { return block.paragraphs.empty(); }),
                       text->blocks.end());
    return Status::success();
}

std::vector<std::string> engineLanguages(const std::string& dataPath) {
    Engine engine;
    std::vector<std::string> languages;
    // An engine lists what its folder holds once it has loaded any language; the
    // orientation data "osd" is the smallest and always shipped with the engine.
    const char* path = dataPath.empty() ? nullptr : dataPath.c_str();
    if (engine.Init(path, "osd", tesseract::OEM_DEFAULT) != 0 &&
        engine.Init(path, "eng", tesseract::OEM_DEFAULT) != 0) {
        return languages;
    }
    std::vector<std::string> all;
    engine.GetAvailableLanguagesAsVector(&all);
    for (std::string& language : all) {
        if (language != "osd" && language != "equ") languages.push_back(std::move(language));
    }
    return languages;
}

}  // namespace

}  // namespace vork::ocr

extern "C" __attribute__((visibility("default"))) const vork::ocr::RecognitionModule* vork_ocr_module() {
    static const vork::ocr::RecognitionModule module{vork::ocr::kModuleVersion, vork::ocr::recogniseWithEngine,
                                                     vork::ocr::engineLanguages};
    return &module;
}
