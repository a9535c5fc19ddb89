// Counts over a page's recognised words, for reports.
#include "vork/archive/ocr.h"

namespace vork::ocr {

// Adds up the sizes of the lines' word lists, so a page without words gives 0.
uint32_t PageText::wordCount() const {
    uint32_t count = 0;
    for (const Block& block : blocks)
        for (const Paragraph& paragraph : block.paragraphs)
            for (const Line& line : paragraph.lines) count += uint32_t(line.words.size());
    return count;
}

// Weighs each word alike, whatever its line: 90 on one line and 60, 60 on another give 70.
double PageText::meanConfidence() const {
    double sum = 0;
    uint32_t count = 0;
    for (const Block& block : blocks)
        for (const Paragraph& paragraph : block.paragraphs)
            for (const Line& line : paragraph.lines)
                for (const Word& word : line.words) {
                    sum += word.confidence;
                    ++count;
                }
    // Without words this would be 0/0, a NaN.
    return count == 0 ? 0 : sum / count;
}

}  // namespace vork::ocr
