// Before a cycle's passes: the sync root must be the folder the store describes, named by its
// marker, and no other engine may sync it.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "engine/sync_engine.hpp"
#include "engine/sync_error.hpp"

namespace darsk::sync {

// Takes the folder's lock, creates the root when nothing was synced yet, and checks or writes
// its marker:
//  1. With synced items, the root must be there and carry the marker of this account and of the
//     folder id the store keeps; a store from before the markers writes one while the folder
//     still holds some of its synced items.
//  2. Without synced items, the folder is new to this store: a marker of this account is taken
//     over (the folder chosen again, or signed into again), none is written anew.
//  3. A marker of another account refuses the folder in both cases.
// A refusal is a Withheld error with its French text; nothing is changed on either side.
boost::asio::awaitable<SyncResult<void>> claim_sync_folder(SyncEngine& engine,
                                                           const std::filesystem::path& sync_root);

}  // namespace darsk::sync
