// The content hash: SHA-256 of a file's bytes as 64 lower-case hexadecimal characters. It is the
// one text form of content identity: the store, the wire and the engine's checks all compare it
// as text.
//
// Both functions are plain blocking code without shared state; the engine runs hash_file on the
// blocking worker pool, several side by side. hash_file hashes on the calling thread; for a file
// of kHashRelayMinSize bytes or more it reads on a second thread of its own meanwhile, which waits
// by sleeping, so the call still costs about one core's work. That thread never outlives the call.
#pragma once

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

// From this size on (as the open file's size first shows it), hash_file reads on a second thread.
// Below it, starting the thread would cost more than overlapping the reads saves.
inline constexpr std::int64_t kHashRelayMinSize = 8 * 1024 * 1024;

// The content hash of the regular file at `path`, read from start to end of file. A file that
// grows while it is read is hashed up to the read that found its end.
HashResult<std::string> hash_file(const std::filesystem::path& path);
// The same for a file below the sync root, reached as the engine's file system reaches it: no link
// followed on the way (ELOOP), no other mount entered (EXDEV).
HashResult<std::string> hash_file(const RootedPath& path);

// The content hash of bytes held in memory.
std::string sha256_hex(std::span<const std::byte> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace darsk::sync
