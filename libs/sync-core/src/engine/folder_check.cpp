// The sync folder's identity check at the start of a cycle (see folder_check.hpp).
#include "engine/folder_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "darsk/rt/spawn_blocking.hpp"
#include "darsk/rt/utf8.hpp"
#include "darsk/rt/uuid.hpp"

namespace darsk::sync {
namespace {

namespace fsys = std::filesystem;

// Every refusal is a Withheld error carrying its user-facing text, so claim_sync_folder can tell a
// refusal, by its cause, from an I/O failure.
SyncError refusal(ErrorCause cause, std::string text) {
  return SyncError::withheld(cause, std::move(text));
}

// Text used only when the store still has synced rows and the root is gone; with no rows the root
// is created instead.
std::string missing_text(const fsys::path& root) {
  return fmt::format(
      "Le dossier de synchronisation {} est introuvable (disque non monté, dossier déplacé ou "
      "supprimé). Rien n'est synchronisé et rien n'est supprimé sur le serveur : remettez le "
      "dossier en place, ou choisissez un dossier dans les réglages.",
      root.string());
}

std::string empty_text(const fsys::path& root) {
  return fmt::format(
      "Le dossier de synchronisation {} est vide : il ne contient plus aucun des éléments "
      "synchronisés (disque non monté, dossier vidé ou recréé ?). Rien n'est synchronisé et rien "
      "n'est supprimé sur le serveur : remettez le dossier d'origine en place, ou choisissez ce "
      "dossier dans les réglages pour y télécharger à nouveau vos fichiers.",
      root.string());
}

// Text for FolderUnknown: the store has rows and a folder id, but the folder carries no marker.
std::string unknown_text(const fsys::path& root) {
  return fmt::format(
      "Le dossier {} n'est plus celui qui était synchronisé (il a été remplacé). Rien n'est "
      "synchronisé et rien n'est supprimé sur le serveur : remettez le dossier d'origine en "
      "place, ou choisissez ce dossier dans les réglages pour le synchroniser comme un nouveau "
      "dossier.",
      root.string());
}

// Text for a marker of this account whose folder id differs from the one this store keeps.
std::string other_store_text(const fsys::path& root) {
  return fmt::format(
      "Le dossier {} est synchronisé par une autre installation de Velka pour ce compte. Rien "
      "n'est synchronisé : choisissez un autre dossier dans les réglages.",
      root.string());
}

// Text for the case where another open already holds the folder's lock and the non-blocking flock
// reports EAGAIN.
std::string busy_text(const fsys::path& root) {
  return fmt::format(
      "Le dossier {} est déjà synchronisé par un autre processus Velka. Quittez-le avant de "
      "synchroniser ce dossier ici.",
      root.string());
}

// The marker's own service text is shown, so the user sees which account holds the folder.
std::string other_account_text(const fsys::path& root, const FolderMarker& marker) {
  return fmt::format(
      "Le dossier {} est synchronisé avec un autre compte ({}). Rien n'est synchronisé : "
      "choisissez un autre dossier pour ce compte dans les réglages.",
      root.string(), marker.service);
}

// The result of the blocking disk work. The lock comes back on success and on failure alike, so
// claim_sync_folder can hand it back to the engine either way.
struct Claim {
  SyncResult<std::optional<std::string>> folder_id;  // the id the store must keep from now on
  std::optional<EngineFileLock> lock;
};

// Everything claim_on_disk needs, gathered beforehand so the blocking work makes no store calls.
struct ClaimInput {
  fsys::path root;
  std::shared_ptr<FileSystem> fs;
  std::string service;
  std::string organization;
  // The folder id from the workspace row; absent when there is no row or the row holds none.
  std::optional<std::string> stored_id;
  bool have_rows = false;
  std::vector<std::string> row_paths;  // only for a store from before the markers
  // The lock the engine held before; it is kept only if it still refers to the lock file on disk.
  std::optional<EngineFileLock> lock;
};

// Whether the folder still holds any of the synced items, by their paths.
bool holds_some(const fsys::path& root, const std::vector<std::string>& row_paths) {
  // lstat does not follow a link, so a link at a synced path counts as present. One present path
  // is enough, and an empty list gives false. Example: rows "a.txt" and "b/c" with only "b/c" on
  // disk gives true.
  return std::ranges::any_of(row_paths, [&](const std::string& rel) {
    struct stat seen {};
    return ::lstat((root / rel).c_str(), &seen) == 0;
  });
}

// The work on the disk, in the order of folder_check.hpp's rules.
Claim claim_on_disk(ClaimInput in) {
  // out starts with no id and the engine's previous lock. fail() moves the whole Claim out, so the
  // lock travels back with the error.
  Claim out{std::optional<std::string>(), std::move(in.lock)};
  auto fail = [&out](SyncError error) {
    out.folder_id = std::unexpected(std::move(error));
    return std::move(out);
  };
  // Only a missing root, or a path part that is not a folder, is treated as "missing". Any other
  // stat error fails as I/O.
  auto st = in.fs->stat(in.root);
  if (!st) {
    if (st.error() != std::errc::no_such_file_or_directory &&
        st.error() != std::errc::not_a_directory) {
      return fail(SyncError(IoError::from(st.error())));
    }
    // With rows, a missing root is refused rather than created, and nothing is written anywhere.
    if (in.have_rows) return fail(refusal(ErrorCause::FolderMissing, missing_text(in.root)));
    // Without rows, the root is created, and the checks below then run on the new, empty folder.
    if (auto ec = in.fs->create_folders(RootedPath{in.root, {}})) {
      return fail(SyncError(IoError::from(ec)));
    }
  } else if (st->type != FileStat::Type::Folder) {
    // A file or other non-folder at the root is an I/O failure, not a refusal.
    return fail(SyncError(IoError::other("the sync folder " + in.root.string() +
                                         " is not a folder")));
  }

  // Taken only once the folder is accepted: nothing is written into a folder that is refused.
  const fsys::path lock_path = in.root / kFolderLockPath;
  // Keeps the held lock if its descriptor still refers to the file at lock_path. Otherwise it
  // creates the lock's parent folder and takes a new lock. It returns the error, or nothing on
  // success.
  auto take_lock = [&]() -> std::optional<SyncError> {
    if (out.lock && out.lock->still_at(lock_path)) return std::nullopt;
    // A lock on a file that was removed or replaced no longer guards this folder, so its
    // descriptor is closed first.
    out.lock.reset();
    std::error_code ec;
    fsys::create_directories(lock_path.parent_path(), ec);
    if (ec) return SyncError(IoError::from(ec));
    auto taken = EngineFileLock::take(lock_path);
    if (!taken) {
      // take() maps EWOULDBLOCK to EAGAIN, so this case is another holder: a refusal, not an I/O
      // error.
      if (taken.error() == std::errc::resource_unavailable_try_again) {
        return refusal(ErrorCause::OtherEngine, busy_text(in.root));
      }
      return SyncError(IoError::from(taken.error()));
    }
    out.lock.emplace(std::move(*taken));
    return std::nullopt;
  };

  // An unreadable or malformed marker fails as I/O. A missing marker reads as an empty optional.
  auto marker = read_folder_marker(in.root);
  if (!marker) return fail(SyncError(IoError::other(std::move(marker.error()))));
  // A marker of another account refuses the folder before the rows or the stored id are looked at.
  if (*marker && !(*marker)->same_account(in.service, in.organization)) {
    return fail(refusal(ErrorCause::OtherAccount, other_account_text(in.root, **marker)));
  }

  // Rule 1 with a stored id: the marker must be there and carry exactly that id.
  if (in.have_rows && in.stored_id) {
    // The caller tells an emptied folder from a replaced one, by the synced items' paths.
    if (!*marker) return fail(refusal(ErrorCause::FolderUnknown, unknown_text(in.root)));
    // A marker of this account with another id means another store owns this folder.
    if ((*marker)->folder_id != *in.stored_id) {
      return fail(refusal(ErrorCause::OtherEngine, other_store_text(in.root)));
    }
    if (auto busy = take_lock()) return fail(std::move(*busy));
    // The store's id is returned unchanged, so claim_sync_folder writes nothing back.
    out.folder_id = in.stored_id;
    return out;
  }
  // A marker of this account without an id in the store: the folder taken again by a new store,
  // or a first marker whose id the store did not get to keep.
  if (*marker) {
    // The marker's id is adopted. Because it differs from the absent stored id, claim_sync_folder
    // then saves it.
    if (auto busy = take_lock()) return fail(std::move(*busy));
    out.folder_id = (*marker)->folder_id;
    return out;
  }
  if (in.have_rows) {
    // A store from before the markers: its folder is recognised by holding synced items.
    if (!holds_some(in.root, in.row_paths)) {
      return fail(refusal(ErrorCause::FolderEmpty, empty_text(in.root)));
    }
  }
  // The lock is taken before the marker is re-read and written, so two engines cannot both write a
  // fresh one.
  if (auto busy = take_lock()) return fail(std::move(*busy));
  // Another engine may have written one before this one took the lock.
  if (auto again = read_folder_marker(in.root); again && *again) {
    if (!(*again)->same_account(in.service, in.organization)) {
      return fail(refusal(ErrorCause::OtherAccount, other_account_text(in.root, **again)));
    }
    out.folder_id = (*again)->folder_id;
    return out;
  }
  auto fresh = rt::new_uuid_v4();
  if (!fresh) return fail(SyncError(IoError::other(std::move(fresh.error()))));
  // The service is stored without trailing slashes, the same form that same_account compares
  // against.
  const FolderMarker written{marker_service_text(in.service), in.organization, *fresh};
  if (auto ec = write_folder_marker(in.root, written)) return fail(SyncError(IoError::from(ec)));
  out.folder_id = std::move(*fresh);
  return out;
}

}  // namespace

// Reads the store, gathers the input, runs claim_on_disk on a blocking thread, and hands the lock
// back to the engine. It then re-checks a FolderUnknown refusal against the disk and saves any new
// folder id.
boost::asio::awaitable<SyncResult<void>> claim_sync_folder(SyncEngine& engine,
                                                           const fsys::path& sync_root) {
  auto row = co_await engine.store.get_workspace(kWorkspaceId);
  if (!row) co_return std::unexpected(SyncError(std::move(row.error())));
  auto have_rows = co_await engine.store.has_nodes(kWorkspaceId);
  if (!have_rows) co_return std::unexpected(SyncError(std::move(have_rows.error())));

  ClaimInput in;
  in.root = sync_root;
  in.fs = engine.fs ? engine.fs : std::make_shared<PosixFileSystem>();
  in.service = engine.service_address;
  in.organization = engine.organization_id;
  in.stored_id = *row ? (*row)->folder_id : std::nullopt;
  in.have_rows = *have_rows;
  // Row paths are listed only when there is no stored id, the one case where claim_on_disk's check
  // for a store from before the markers needs them.
  if (in.have_rows && !in.stored_id) {
    auto rows = co_await engine.store.list_nodes(kWorkspaceId);
    if (!rows) co_return std::unexpected(SyncError(std::move(rows.error())));
    for (NodeRow& r : *rows) in.row_paths.push_back(std::move(r.rel_path));
  }
  // The engine gives up its lock for the blocking call and gets it back from the Claim afterwards.
  in.lock = std::exchange(engine.folder_lock, std::nullopt);
  // Kept to decide afterwards whether the store's id must be rewritten.
  const std::optional<std::string> before = in.stored_id;

  auto claimed =
      co_await rt::spawn_blocking(*engine.runtime, [in = std::move(in)]() mutable {
        return claim_on_disk(std::move(in));
      });
  // This branch covers a failure of spawn_blocking itself, not a failed claim, and reports it as a
  // join error.
  if (!claimed) co_return std::unexpected(SyncError::join(std::move(claimed.error().message)));
  // Done before the id is checked, so a held lock stays with the engine even when the folder is
  // refused.
  engine.folder_lock = std::move(claimed->lock);
  if (!claimed->folder_id) {
    SyncError error = std::move(claimed->folder_id.error());
    const auto* withheld = std::get_if<SyncError::Withheld>(&error.value);
    // Only FolderUnknown gets a second look; every other error is returned unchanged.
    if (withheld == nullptr || withheld->cause != ErrorCause::FolderUnknown) {
      co_return std::unexpected(std::move(error));
    }
    // Without its marker: emptied when none of the synced items is there any more.
    auto rows = co_await engine.store.list_nodes(kWorkspaceId);
    if (!rows) co_return std::unexpected(SyncError(std::move(rows.error())));
    std::vector<std::string> paths;
    paths.reserve(rows->size());
    for (NodeRow& r : *rows) paths.push_back(std::move(r.rel_path));
    // If this check itself fails, the FolderUnknown refusal stands. Only a confirmed "none
    // present" becomes FolderEmpty, whose text offers to download the files again.
    auto some = co_await rt::spawn_blocking(
        *engine.runtime, [root = sync_root, paths = std::move(paths)] { return holds_some(root, paths); });
    if (some && !*some) {
      co_return std::unexpected(refusal(ErrorCause::FolderEmpty, empty_text(sync_root)));
    }
    co_return std::unexpected(std::move(error));
  }
  // The store is written only when the id changed, for example a freshly written marker's id
  // against an absent stored one. An empty optional is saved as no id.
  if (*claimed->folder_id != before) {
    const std::optional<std::string>& id = *claimed->folder_id;
    auto stored = co_await engine.store.set_folder_id(
        kWorkspaceId, id ? std::optional<std::string_view>(*id) : std::nullopt);
    if (!stored) co_return std::unexpected(SyncError(std::move(stored.error())));
  }
  co_return SyncResult<void>();
}

}  // namespace darsk::sync
