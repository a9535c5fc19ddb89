// How a file's name appears in text output (not JSON, which has its own rule): as
// it is, unless it holds a control character or bytes that are not UTF-8, which
// would break a line-based reader (a newline in a name starts a new line) or the
// terminal. Such a name is quoted as GNU ls quotes it, a shell word that gives the
// name back: plain parts in '...', the rest as $'\n' or $'\351', e.g.
// 'two'$'\n''lines.vork'.
#pragma once

#include <string>

namespace vork::cli {

std::string shownName(const std::string& name);

}  // namespace vork::cli
