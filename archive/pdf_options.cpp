// What the PDF writer takes that needs no PDF library (vork/archive/pdf_writer.h).
#include <ctime>
#include <initializer_list>

#include "vork/archive/pdf_writer.h"

namespace vork {

bool parsePdfDate(const std::string& text, std::time_t* when) {
    for (const char* layout : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d"}) {
        std::tm parts{};
        const char* end = strptime(text.c_str(), layout, &parts);
        if (end != nullptr && *end == 0) {
            *when = timegm(&parts);
            return true;
        }
    }
    return false;
}

const char* const kDefaultIccProfile = "/usr/share/color/icc/ghostscript/sgray.icc";

}  // namespace vork
