// Files the programs write at a path the user names (/wav=, /report=,
// /capture=). Each is opened once and checked on the handle that is then
// written: a regular file, never a symbolic link at the last component, so a
// link planted at the path cannot send the output into a file of someone
// else's choosing. Folders in the path are the user's to choose.
#ifndef TOLVANE_OUTPUT_OUTPUT_FILE_H
#define TOLVANE_OUTPUT_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32.h"

enum class OutputStart {
    Empty,  // what the file held is dropped
    Kept,   // what it held stays; the handle is also readable, at offset 0
};

// The open file, or INVALID_HANDLE_VALUE with the reason in *error.
HANDLE OpenOutputFile(const std::string &path, OutputStart start, std::string *error);

// Whether a path names something an output may not be written to (a link, a
// folder, a device), without creating or changing anything: for a program that
// writes late, to say so when it starts.
bool OutputPathUsable(const std::string &path, std::string *error);

bool WriteOutputBytes(HANDLE file, const void *bytes, size_t count);
bool ReadOutputBytes(HANDLE file, void *bytes, size_t count);
uint64_t OutputFileSize(HANDLE file);

// Cuts the file to its first `size` bytes and leaves the file pointer there:
// after a write that failed part way, what was whole before it stays.
bool CutOutputFile(HANDLE file, uint64_t size);

// The whole of `text` as the file's contents. When it cannot be written in
// full (a full disk, a size limit) the file is left empty rather than cut
// short, and *error names it.
bool WriteOutputFile(const std::string &path, const std::string &text, std::string *error);

#endif
