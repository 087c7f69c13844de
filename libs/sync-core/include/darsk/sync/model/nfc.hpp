// Unicode normalisation form C, the form of every path component the sync engine builds. Names
// are compared byte for byte; only paths are normalised, per component, when they are built.
#pragma once

#include <string>
#include <string_view>

namespace darsk::sync {

// The NFC form of `text`. Text that is not valid UTF-8 is returned unchanged: normalising it
// would mean guessing, and a changed name would point at a different file.
std::string to_nfc(std::string_view text);

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace darsk::sync
