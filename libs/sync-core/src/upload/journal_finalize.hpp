// The local finish of an upload the service has answered: the node row, the provisional id of a
// new file and the journal entry change in one store transaction. Shared by the apply step's
// upload and by the journal replay.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/sync_engine.hpp"
#include "engine/sync_error.hpp"
#include "pass/local_stat.hpp"
#include "upload/journal_records.hpp"

namespace darsk::sync {

// What the uploader saw of the file just before the transfer began.
struct StatBeforeUpload {
  std::optional<FileStatPair> stat;  // none: it could not be read then
};

// Writes the node row of `result` (size and time read from the file now), drops the provisional
// id of payload.rel_path when the payload created a node, and deletes entry `op_id`, all at once.
//
// `item_key`, when given, is the entry's item key: if a node row has that id and it is not the
// returned node's (a file deleted on the service and edited here comes back under a new id), that
// row is removed first, so it can never later stand for the new node. `before`, when given, is the
// file's stat taken before the transfer: if the file changed meanwhile, the row gets no size and
// time, so the next pass hashes the file again and uploads what the user saved.
boost::asio::awaitable<SyncResult<void>> finalize_upload_locally(
    SyncEngine& engine, const std::filesystem::path& sync_root, const UploadOpPayload& payload,
    const UploadOpResult& result, const std::string& op_id,
    std::optional<std::string_view> item_key = std::nullopt,
    std::optional<StatBeforeUpload> before = std::nullopt);

}  // namespace darsk::sync
