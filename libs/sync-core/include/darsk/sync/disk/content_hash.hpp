// The content hash: SHA-256 of a file's bytes as 64 lower-case hexadecimal characters. It is the
// one text form of content identity: the store, the wire and the engine's checks all compare it
// as text.
//
// Both functions are plain blocking code without shared state; the engine runs hash_file on the
// blocking worker pool, several side by side. hash_file hashes on the calling thread; for a file
// of kHashSplitMinSize bytes or more a helper thread of its own reads part of the file ahead
// meanwhile, and sleeps the rest of the time, so a call costs little more than one core's work.
// That thread never outlives the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "darsk/sync/disk/file_system.hpp"

namespace darsk::sync {

enum class HashErrorKind {
  Io,              // the operating system refused to open or read the file
  NotRegularFile,  // a folder, link, FIFO, socket or device: never opened for reading
};

struct HashError {
  HashErrorKind kind;
  std::error_code io;  // the operating system's error for Io; empty otherwise
  std::string message() const;
};

template <class T>
using HashResult = std::expected<T, HashError>;

// From this size on (as the open file's size first shows it), hash_file reads on a helper thread
// as well. Below it, starting the thread would cost more than the reads it takes over.
inline constexpr std::uint64_t kHashSplitMinSize = 8 * 1024 * 1024;
// The unit the file is read in on the two threads, each chunk by one of them.
inline constexpr std::size_t kHashChunkSize = 1024 * 1024;

// The content hash of the regular file below the sync root at `path`, read through `fs` from
// start to end of file: no link followed on the way (ELOOP) nor at the file itself (a link is
// NotRegularFile), no other mount entered (EXDEV). A file that grows while it is read is hashed up
// to the read that found its end.
HashResult<std::string> hash_file(FileSystem& fs, const RootedPath& path);
// The same through the operating system's file system.
HashResult<std::string> hash_file(const RootedPath& path);
// The same for a file named by its whole path: its folder is reached by that path, links and all;
// the file itself is not followed.
HashResult<std::string> hash_file(const std::filesystem::path& path);

// The content hash of bytes held in memory.
std::string sha256_hex(std::span<const std::byte> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace darsk::sync
