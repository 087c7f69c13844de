/*
 * Makes a fresh, uniquely named folder under the system temporary directory for one test and
 * removes it, with everything in it, on destruction. Before removal it gives the owner full rights
 * on every folder, so read-only folders a test left behind do not stop the removal.
 */
#include "darsk/testing/temp_dir.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace darsk::testing {

TempDir::TempDir() {
  // mkdtemp fills in the six trailing X's in place, so the template has to be a writable string;
  // if it fails, the process aborts instead of throwing.
  std::string tmpl = (std::filesystem::temp_directory_path() / "darsk-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked folders are skipped, so no permissions change outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // Every error lands in ec and is ignored, so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace darsk::testing
