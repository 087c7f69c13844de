// The scan with a hook into its walk, so tests can change the tree at a known point of it.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "darsk/sync/disk/scan.hpp"

namespace darsk::sync {

// Called with a folder's root-relative path once its entries have been read, before anything
// below it is opened.
using ScanObserver = std::function<void(std::string_view rel)>;

// scan_tree, calling `after_listing` (when set) for every folder listed.
ScanResult scan_tree_observed(const std::filesystem::path& sync_root,
                              const ScanObserver& after_listing);

}  // namespace darsk::sync
