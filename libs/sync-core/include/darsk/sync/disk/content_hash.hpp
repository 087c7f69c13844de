// The content hash: SHA-256 of a file's bytes as 64 lower-case hexadecimal characters. It is the
// one text form of content identity: the store, the wire and the engine's checks all compare it
// as text.
//
// Both functions are plain blocking code without shared state; the engine runs hash_file on the
// blocking worker pool. hash_file reads and hashes on the calling thread alone, one core's work,
// so several run side by side on the pool.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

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

// The content hash of the regular file at `path`, read from start to end of file. A file that
// grows while it is read is hashed up to the read that found its end.
HashResult<std::string> hash_file(const std::filesystem::path& path);

// The content hash of bytes held in memory.
std::string sha256_hex(std::span<const std::byte> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace darsk::sync
