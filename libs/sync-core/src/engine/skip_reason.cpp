/*
 * Sorts the failures of a pass into those about one item, which get a SkipReason, and those that
 * stop every operation alike, which get none and so fail the pass. item_reason picks the branch by
 * the error's variant and passes Api and Io errors to api_reason and io_reason, so both overloads
 * agree on those two kinds. skip_text and ItemSkip::text turn a reason into the user's words.
 */
#include "engine/skip_reason.hpp"

#include <cerrno>
#include <charconv>

namespace darsk::sync {
namespace {

// The status a Terminal error's detail opens with ("507 Insufficient Storage: ..."); 0 if none.
int terminal_status(const api::ApiError& error) {
  // The detail must open with three characters and a blank, as in "507 Insufficient Storage: ...";
  // "41 x" has 'x' at index 3 and gives 0.
  if (error.kind != api::ApiErrorKind::Terminal || error.detail.size() < 4 || error.detail[3] != ' ') {
    return 0;
  }
  int status = 0;
  const char* first = error.detail.data();
  // A status counts only when all three characters are consumed: "5x7 ..." stops after one digit,
  // so end is not first + 3 and the result is 0.
  auto [end, ec] = std::from_chars(first, first + 3, status);
  return ec == std::errc() && end == first + 3 ? status : 0;
}

std::optional<SkipReason> api_reason(const api::ApiError& error) {
  switch (error.kind) {
    case api::ApiErrorKind::Transient:
      // A transfer the service answered and then fed too slowly is about that item; anything
      // else transient is the service or the way to it.
      if (error.detail.starts_with(api::kStalledText)) return SkipReason::Stalled;
      return std::nullopt;
    case api::ApiErrorKind::Authentication:
    // Authentication and an expired cursor concern every item alike, so they give no reason and
    // fail the pass.
    case api::ApiErrorKind::CursorExpired: return std::nullopt;
    case api::ApiErrorKind::Conflict: return SkipReason::RefusedByService;
    case api::ApiErrorKind::Deleted: return SkipReason::StaleListing;
    case api::ApiErrorKind::Terminal: break;
  }
  // Any other Terminal status, and 0 when the detail carries none, counts as the service refusing
  // this one item.
  switch (terminal_status(error)) {
    case 507: return SkipReason::ServiceStorageFull;
    case 413: return SkipReason::TooLargeForService;
    default: return SkipReason::RefusedByService;
  }
}

std::optional<SkipReason> io_reason(const IoError& error) {
  switch (error.os_code) {
    // The disk itself, for every item alike.
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case ENOMEM:
    case EMFILE:
    case ENFILE: return std::nullopt;
    case EACCES:
    case EPERM:
    case EROFS: return SkipReason::FolderNotWritable;
    case ENOTDIR:
    // EEXIST and EISDIR are read as the wrong kind of item standing in the way, not as a taken
    // name.
    case EEXIST:
    case EISDIR: return SkipReason::NotAFolder;
    case ENOENT: return SkipReason::Vanished;
    case EINVAL:
    case ENAMETOOLONG:
    case EILSEQ: return SkipReason::NameRefused;
    // Every code not named above lands here, including 0 from IoError::other, so an error made
    // with only a message is skipped for its item instead of failing the pass.
    default: return SkipReason::LocalIo;
  }
}

}  // namespace

std::string_view skip_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::FolderNotWritable: return "the local folder may not be written to";
    case SkipReason::NameRefused: return "the local file system did not take this name";
    case SkipReason::NameTaken: return "the name is taken by another local item";
    case SkipReason::NotAFolder: return "a file stands where a folder must be";
    case SkipReason::Vanished: return "the local item is gone since it was read";
    case SkipReason::ChangedSinceScan: return "the local item changed while it was synced";
    case SkipReason::NotTrashable:
      return "could not trash or relocate it; it stays until the trash can take it";
    case SkipReason::LocalIo: return "the local disk failed on it";
    case SkipReason::RefusedByService: return "the service refused it";
    case SkipReason::ServiceStorageFull: return "the drive has no room left for it";
    case SkipReason::TooLargeForService: return "the file is too large for the service";
    case SkipReason::StaleListing:
      return "the service no longer has it; the drive is listed again";
    case SkipReason::ContentMismatch: return "the downloaded content differs from the listed one";
    case SkipReason::Stalled: return "the transfer stalled";
    case SkipReason::WaitsForParent: return "waits for an item it depends on";
    case SkipReason::FolderUnknown: return "its folder is not on the service yet";
  }
  // Reached only when `reason` holds a value that no case names.
  return "skipped";
}

std::string ItemSkip::text() const {
  std::string out(skip_text(reason));
  // Example: Vanished with detail "No such file" reads "the local item is gone since it was read:
  // No such file"; an empty detail leaves the bare text.
  if (!detail.empty()) out += ": " + detail;
  return out;
}

std::optional<SkipReason> item_reason(const MirrorError& error) {
  switch (error.kind()) {
    // kind() is the variant's index, so the Api kind always holds an ApiError and std::get cannot
    // throw here.
    case MirrorErrorKind::Api: return api_reason(std::get<api::ApiError>(error.value));
    case MirrorErrorKind::Io: return io_reason(std::get<IoError>(error.value));
    case MirrorErrorKind::TrashFailed: return SkipReason::NotTrashable;
    case MirrorErrorKind::Store:
    case MirrorErrorKind::Join: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<SkipReason> item_reason(const SyncError& error) {
  // Store, PlanError, Join and Withheld values give none, so each of them fails the pass.
  if (const auto* api = std::get_if<api::ApiError>(&error.value)) return api_reason(*api);
  if (const auto* io = std::get_if<IoError>(&error.value)) return io_reason(*io);
  return std::nullopt;
}

}  // namespace darsk::sync
