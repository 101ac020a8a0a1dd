// The library's version as an ELF note, and reading it back from a file.
//
// The build puts one note into libkvqusb.so.1: owner name "kvqusb", type 1,
// and as its description the four 16-bit parts a.b.c.d of the version in the
// file's own byte order (cmake/KvqusbVersionNote.cmake writes it).
#pragma once

#include <cstdint>

namespace kvq::elf {

inline constexpr char kVersionNoteOwner[] = "kvqusb";
inline constexpr uint32_t kVersionNoteType = 1;
inline constexpr uint32_t kVersionNoteDescSize = 8;  // four 16-bit parts

// Files are read piecewise, never beyond these sizes: a section header table
// or a note section larger than this is no file of ours.
inline constexpr uint64_t kMaxSectionTableBytes = 4u << 20;
inline constexpr uint64_t kMaxNoteSectionBytes = 1u << 20;

// Finds the version note in the ELF file open on `fd` (32- or 64-bit, either
// byte order). False for anything that is not a well-formed ELF file with
// that note: every size and offset is checked against the file before it is
// used.
bool ReadVersionNote(int fd, uint16_t parts[4]);

}  // namespace kvq::elf
