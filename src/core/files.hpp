#pragma once
// Whole-file writes that are atomic and durable, exclusive creation for
// receipts and bounded reads. Every descriptor is close-on-exec. Errors are
// core::FileError carrying errno and a message that names the path and the
// step, never the file's content.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace core::files {

struct AtomicWriteOptions {
  std::string temp_prefix;  // e.g. ".credentials-"
  std::string temp_suffix = ".tmp";
  mode_t mode = 0600;  // mode of the published file
  // Test seam: called after each chunk written to the temporary file with the
  // number of bytes written so far. An exception from it fails the write like
  // an I/O error would (the temporary file is removed, the target kept).
  std::function<void(std::size_t)> on_progress;
  // Write the content to an unnamed file (O_TMPFILE) and give it the
  // temporary name only once it is complete and synced, so even a killed
  // process leaves nothing behind. Falls back to the named temporary file
  // when the file system cannot; false forces the fallback (tests).
  bool use_unnamed_temp = true;
};

// Writes `data` to a new temporary file in the folder of `path` (created with
// O_EXCL|O_NOFOLLOW and mode 0600, named prefix + random + suffix), fsyncs it,
// renames it over `path` and fsyncs the folder. On any failure the temporary
// file is removed and `path` keeps its previous content. The folder must
// exist. A process killed mid-write leaves the target whole; on the fallback
// road (no O_TMPFILE) it may leave its temporary file, which it cannot remove.
void atomic_replace(const std::filesystem::path& path, std::string_view data, const AtomicWriteOptions& options);
void atomic_replace(const std::filesystem::path& path, std::string_view data, std::string_view temp_prefix,
                    std::string_view temp_suffix = ".tmp", mode_t mode = 0600);

// Creates `path` exclusively (FileError with EEXIST when anything is there,
// symlinks included), writes `data`, fsyncs it and the folder. A partly
// written file is removed on failure.
void create_exclusive(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// Reads a whole regular file of at most `max_bytes` bytes. FileError with
// ENOENT when missing, EINVAL when not a regular file (folder, FIFO, device),
// EFBIG when larger than max_bytes.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Creates `dir` and every missing parent with `mode` (the umask may only take
// bits away), so a folder made to hold secrets is never left open to other
// users by a loose umask. Folders that already exist are left as they are.
// FileError (ENOTDIR, or the errno of the step) when a component is not a
// folder or cannot be made.
void create_directories(const std::filesystem::path& dir, mode_t mode = 0700);

}  // namespace core::files
