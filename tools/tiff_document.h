// TIFF files of Group 4 pages: one page, or a multi-page document with one
// directory per page. Each page's strip is stored as it was coded (see
// vork/page.h), with the page's resolution and, for a damaged page, a note in
// its ImageDescription.
#pragma once

#include <string>
#include <vector>

#include "vork/page.h"

namespace tool {

// Writes to `path` directly; callers wanting an all-or-nothing file pass a
// temporary path and rename it (see output_file.h).
vork::Status writeTiffDocument(const std::string& path, const std::vector<vork::G4Page>& pages);

}  // namespace tool
