#pragma once
// The few POSIX file steps that the release side repeats: one owner per descriptor, whole writes,
// flushing a folder, and replacing a file in one rename. Shared by the release reader, publish and
// quillmere-sign.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/fd-posix.h"

namespace quilldist {

std::string errnoText(int err);

// "folder/name", without doubling a slash the folder already ends in.
std::string joinPath(const std::string& folder, std::string_view name);

// One descriptor, closed once by its owner: the updater's own.
using quill::Fd;

// Writes every byte, retrying short writes and interruptions; false with errno set.
bool writeAll(int fd, std::string_view data);

// Reads an open file from its start to its end in blocks of blockSize bytes, handing each to
// onBlock; the bytes read, or "<what>: <the system's error>".
quill::Result<uint64_t> readInBlocks(
    int fd, const std::string& what, size_t blockSize,
    const std::function<void(const char* data, size_t size)>& onBlock);

// Flushes a folder's entries (names made, renamed or removed in it) to disk.
quill::Result<quill::Unit> syncFolder(const std::string& folder);

// Writes content whole under a temporary name beside path, with the given mode, flushed, then
// renamed over path in one step; on failure path is as it was and nothing is left beside it.
quill::Result<quill::Unit> writeFileAtomically(const std::string& path, std::string_view content,
                                               mode_t mode);

}  // namespace quilldist
