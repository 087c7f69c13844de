// The names the sync leaves out on both sides: the engine's own folders (".darsk-tmp", ".darsk"),
// the desktop's litter (desktop.ini, .DS_Store, Thumbs.db in any letter case), partial downloads
// and temporary files (extensions crdownload, part, tmp in any letter case) and names that are not
// valid UTF-8. The local scan passes over them, and a pass neither downloads a service item so
// named nor takes its absence on disk for a deletion: one rule, so the two sides cannot disagree.
#pragma once

#include <string_view>

namespace darsk::sync {

// True when an item named `name` (one path component, as found) is never synchronised.
bool is_excluded_name(std::string_view name);

// True for the desktop trash's folders of a file system's top (".Trash", ".Trash-" and a user
// id): where the sync folder is a drive's top, items the engine trashes land there, and must not
// come back as new items. Left out like the names above, at the sync folder's top only.
bool is_top_trash_name(std::string_view name);

}  // namespace darsk::sync
