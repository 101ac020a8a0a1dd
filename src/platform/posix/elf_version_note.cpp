#include "platform/posix/elf_version_note.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kvq::elf {
namespace {

constexpr uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr uint8_t kClass32 = 1;
constexpr uint8_t kClass64 = 2;
constexpr uint8_t kDataLittle = 1;
constexpr uint8_t kDataBig = 2;
constexpr uint32_t kSectionTypeNote = 7;  // SHT_NOTE
constexpr size_t kIdentSize = 16;
constexpr size_t kNoteHeaderSize = 12;

// Reads byte ranges of a file of known size; a range that does not lie
// wholly inside the file is refused before anything is read.
class BoundedFile {
 public:
  BoundedFile(int fd, uint64_t size) : fd_(fd), size_(size) {}

  bool Read(uint64_t offset, uint64_t count, std::vector<uint8_t> *out) const {
    if (offset > size_ || count > size_ - offset) return false;
    out->resize(static_cast<size_t>(count));
    uint64_t done = 0;
    while (done < count) {
      ssize_t got = pread(fd_, out->data() + done, static_cast<size_t>(count - done),
                          static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;  // error, or the file shrank under us
      done += static_cast<uint64_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

// Integers of the file's byte order at a position the caller has checked.
class Decoder {
 public:
  explicit Decoder(bool big_endian) : big_(big_endian) {}

  uint64_t Unsigned(const uint8_t *at, size_t width) const {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      size_t index = big_ ? i : width - 1 - i;
      value = (value << 8) | at[index];
    }
    return value;
  }
  uint16_t U16(const uint8_t *at) const { return static_cast<uint16_t>(Unsigned(at, 2)); }
  uint32_t U32(const uint8_t *at) const { return static_cast<uint32_t>(Unsigned(at, 4)); }

 private:
  bool big_;
};

// Where the fields sit in the two classes of ELF file.
struct Layout {
  size_t header_size;
  size_t shoff_at, shoff_width;
  size_t shentsize_at, shnum_at;
  size_t section_header_size;
  size_t sh_type_at;
  size_t sh_offset_at, sh_size_at, sh_addralign_at, sh_word_width;
};

constexpr Layout kLayout32 = {52, 0x20, 4, 0x2E, 0x30, 40, 0x04, 0x10, 0x14, 0x20, 4};
constexpr Layout kLayout64 = {64, 0x28, 8, 0x3A, 0x3C, 64, 0x04, 0x18, 0x20, 0x30, 8};

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Walks the notes of one note section: each is a header of three words, the
// owner's name and the description, the name and the description each
// starting on the section's alignment. False when none is ours or the
// section is malformed. Sizes are at most 2^32 and the section at most
// kMaxNoteSectionBytes, so none of the sums below can wrap.
bool FindNoteIn(const std::vector<uint8_t> &notes, uint64_t alignment, const Decoder &decode,
                uint16_t parts[4]) {
  const uint64_t size = notes.size();
  uint64_t pos = 0;
  while (size - pos >= kNoteHeaderSize) {
    const uint8_t *header = notes.data() + pos;
    const uint64_t name_size = decode.U32(header);
    const uint64_t desc_size = decode.U32(header + 4);
    const uint32_t type = decode.U32(header + 8);

    const uint64_t name_at = pos + kNoteHeaderSize;
    if (name_size > size - name_at) return false;
    const uint64_t desc_at = AlignUp(name_at + name_size, alignment);
    if (desc_at > size || desc_size > size - desc_at) return false;
    // The last note's padding may be cut off by the section's end.
    pos = std::min(AlignUp(desc_at + desc_size, alignment), size);

    const uint8_t *name = notes.data() + name_at;
    const uint8_t *desc = notes.data() + desc_at;
    if (name_size == sizeof kVersionNoteOwner &&
        std::memcmp(name, kVersionNoteOwner, sizeof kVersionNoteOwner) == 0 &&
        type == kVersionNoteType && desc_size == kVersionNoteDescSize) {
      for (int i = 0; i < 4; ++i) parts[i] = decode.U16(desc + 2 * i);
      return true;
    }
  }
  return false;
}

}  // namespace

bool ReadVersionNote(int fd, uint16_t parts[4]) {
  struct stat info{};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return false;
  const BoundedFile file(fd, static_cast<uint64_t>(info.st_size));

  std::vector<uint8_t> header;
  if (!file.Read(0, kIdentSize, &header)) return false;
  if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) return false;
  const uint8_t elf_class = header[4];
  const uint8_t elf_data = header[5];
  if (elf_class != kClass32 && elf_class != kClass64) return false;
  if (elf_data != kDataLittle && elf_data != kDataBig) return false;
  const Layout &layout = elf_class == kClass64 ? kLayout64 : kLayout32;
  const Decoder decode(elf_data == kDataBig);

  if (!file.Read(0, layout.header_size, &header)) return false;
  const uint64_t table_offset = decode.Unsigned(&header[layout.shoff_at], layout.shoff_width);
  const uint64_t entry_size = decode.U16(&header[layout.shentsize_at]);
  const uint64_t entry_count = decode.U16(&header[layout.shnum_at]);
  // No section table (or the extended numbering of huge files, which no
  // library of ours uses): no note to be found.
  if (table_offset == 0 || entry_count == 0) return false;
  if (entry_size < layout.section_header_size) return false;
  const uint64_t table_size = entry_size * entry_count;
  if (table_size > kMaxSectionTableBytes) return false;

  std::vector<uint8_t> table;
  if (!file.Read(table_offset, table_size, &table)) return false;

  std::vector<uint8_t> notes;
  for (uint64_t i = 0; i < entry_count; ++i) {
    const uint8_t *section = table.data() + i * entry_size;
    if (decode.U32(section + layout.sh_type_at) != kSectionTypeNote) continue;
    const uint64_t offset = decode.Unsigned(section + layout.sh_offset_at, layout.sh_word_width);
    const uint64_t size = decode.Unsigned(section + layout.sh_size_at, layout.sh_word_width);
    const uint64_t align = decode.Unsigned(section + layout.sh_addralign_at, layout.sh_word_width);
    if (size > kMaxNoteSectionBytes) return false;
    if (!file.Read(offset, size, &notes)) return false;
    if (FindNoteIn(notes, align == 8 ? 8 : 4, decode, parts)) return true;
  }
  return false;
}

}  // namespace kvq::elf
