// The file version on Linux: the version note of an ELF file, and
// ZEV_GetFVersion's packing of it.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "maintenance/file_version.h"
#include "platform/clock.h"
#include "platform/posix/elf_version_note.h"
#include "platform/posix/posix_platform.h"

namespace kvq {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

// --- A small ELF writer: header, one note section, a section table ---

struct ElfShape {
  bool is64 = true;
  bool big = false;
  uint64_t note_align = 4;
};

class ElfImage {
 public:
  // `notes` is the content of the one note section, in the image's byte order.
  ElfImage(const ElfShape &shape, const Bytes &notes) : shape_(shape) {
    const size_t header = shape.is64 ? 64 : 52;
    entry_size_ = shape.is64 ? 64 : 40;
    note_offset_ = AlignUp(header, 8);
    note_size_ = notes.size();
    table_offset_ = AlignUp(note_offset_ + note_size_, 8);
    bytes.assign(table_offset_ + 2 * entry_size_, 0);

    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', uint8_t(shape.is64 ? 2 : 1),
                             uint8_t(shape.big ? 2 : 1), 1};
    std::memcpy(bytes.data(), ident, sizeof ident);
    Put(16, 2, 3);  // e_type: shared object
    Put(20, 4, 1);  // e_version
    if (shape.is64) {
      Put(0x28, 8, table_offset_);
      Put(0x34, 2, header);
      Put(0x3A, 2, entry_size_);
      Put(0x3C, 2, 2);
    } else {
      Put(0x20, 4, table_offset_);
      Put(0x28, 2, header);
      Put(0x2E, 2, entry_size_);
      Put(0x30, 2, 2);
    }
    std::copy(notes.begin(), notes.end(), bytes.begin() + static_cast<long>(note_offset_));
    // Section 0 is the null section; section 1 the notes.
    SetNoteSection(7, note_offset_, note_size_, shape.note_align);
  }

  // Fields of the ELF header and of the note's section header, by name.
  void SetTableOffset(uint64_t v) { Put(shape_.is64 ? 0x28 : 0x20, shape_.is64 ? 8 : 4, v); }
  void SetEntrySize(uint64_t v) { Put(shape_.is64 ? 0x3A : 0x2E, 2, v); }
  void SetEntryCount(uint64_t v) { Put(shape_.is64 ? 0x3C : 0x30, 2, v); }
  void SetNoteSection(uint32_t type, uint64_t offset, uint64_t size, uint64_t align) {
    const size_t at = table_offset_ + entry_size_;
    const size_t word = shape_.is64 ? 8 : 4;
    Put(at + 4, 4, type);
    Put(at + (shape_.is64 ? 0x18 : 0x10), word, offset);
    Put(at + (shape_.is64 ? 0x20 : 0x14), word, size);
    Put(at + (shape_.is64 ? 0x30 : 0x20), word, align);
  }
  void SetNoteWord(size_t at_in_notes, uint32_t v) { Put(note_offset_ + at_in_notes, 4, v); }

  uint64_t note_offset() const { return note_offset_; }
  uint64_t note_size() const { return note_size_; }
  uint64_t table_offset() const { return table_offset_; }

  Bytes bytes;

 private:
  static size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }
  void Put(size_t at, size_t width, uint64_t value) {
    for (size_t i = 0; i < width; ++i) {
      size_t index = shape_.big ? at + width - 1 - i : at + i;
      bytes[index] = static_cast<uint8_t>(value >> (8 * i));
    }
  }

  ElfShape shape_;
  size_t entry_size_;
  size_t note_offset_;
  size_t note_size_;
  size_t table_offset_;
};

// One note in the given byte order and alignment.
Bytes Note(const ElfShape &shape, const std::string &owner, uint32_t type, const Bytes &desc,
           bool with_terminator = true) {
  Bytes out;
  auto word = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      int shift = shape.big ? 8 * (3 - i) : 8 * i;
      out.push_back(static_cast<uint8_t>(v >> shift));
    }
  };
  auto pad = [&] {
    while (out.size() % shape.note_align != 0) out.push_back(0);
  };
  const size_t name_size = owner.size() + (with_terminator ? 1 : 0);
  word(static_cast<uint32_t>(name_size));
  word(static_cast<uint32_t>(desc.size()));
  word(type);
  out.insert(out.end(), owner.begin(), owner.end());
  if (with_terminator) out.push_back(0);
  pad();
  out.insert(out.end(), desc.begin(), desc.end());
  pad();
  return out;
}

// The version parts as the note's description.
Bytes Parts(const ElfShape &shape, uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  Bytes out;
  for (uint16_t part : {a, b, c, d}) {
    if (shape.big) {
      out.push_back(static_cast<uint8_t>(part >> 8));
      out.push_back(static_cast<uint8_t>(part));
    } else {
      out.push_back(static_cast<uint8_t>(part));
      out.push_back(static_cast<uint8_t>(part >> 8));
    }
  }
  return out;
}

Bytes VersionNote(const ElfShape &shape, uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  return Note(shape, "kvqusb", 1, Parts(shape, a, b, c, d));
}

class FileVersionTest : public ::testing::Test {
 protected:
  FileVersionTest() {
    std::string pattern = (fs::temp_directory_path() / "kvq-version-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    dir_ = pattern;
    start_dir_ = fs::current_path();
  }
  ~FileVersionTest() override {
    fs::current_path(start_dir_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string Write(const std::string &name, const Bytes &bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  uint32_t Version(const std::string &name) { return GetFVersion(platform_, name.c_str()); }

  VirtualClock clock_;
  PosixPlatform platform_{clock_, nullptr, "/nonexistent"};
  std::string dir_;
  fs::path start_dir_;
};

Bytes ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --- Built libraries ---

// Shared objects built with the project's note, at two versions, and one
// without a note.
TEST_F(FileVersionTest, BuiltLibrariesGiveOneBytePerPart) {
  EXPECT_EQ(Version(KVQUSB_FIXTURE_V1_2_3_4_PATH), 0x01020304u);
  // 300 keeps its low byte, 44.
  EXPECT_EQ(Version(KVQUSB_FIXTURE_V1_300_0_0_PATH), 0x012C0000u);
  EXPECT_EQ(Version(KVQUSB_FIXTURE_UNVERSIONED_PATH), 0u);
}

TEST_F(FileVersionTest, PlatformGivesTheFullSixteenBitParts) {
  uint16_t parts[4] = {};
  ASSERT_TRUE(platform_.GetFileVersion(KVQUSB_FIXTURE_V1_300_0_0_PATH, parts));
  EXPECT_EQ(parts[0], 1);
  EXPECT_EQ(parts[1], 300);
  EXPECT_EQ(parts[2], 0);
  EXPECT_EQ(parts[3], 0);
}

// Any other name is opened as the caller gave it: a bare or relative name
// in the current directory, never beside our own module (the fixtures are
// built beside this test program).
TEST_F(FileVersionTest, OtherNamesAreOpenedAsGiven) {
  const fs::path fixture = KVQUSB_FIXTURE_V1_2_3_4_PATH;
  ASSERT_EQ(fixture.parent_path(), fs::canonical("/proc/self/exe").parent_path());
  const std::string beside = fixture.filename();
  fs::current_path(dir_);
  EXPECT_EQ(Version(beside), 0u) << "found beside the module, not in the current directory";
  // The current directory holds another version under the same name.
  Write(beside, ReadAll(KVQUSB_FIXTURE_V1_300_0_0_PATH));
  EXPECT_EQ(Version(beside), 0x012C0000u);
  fs::create_directory(dir_ + "/sub");
  Write("sub/copy.so", ReadAll(KVQUSB_FIXTURE_V1_2_3_4_PATH));
  EXPECT_EQ(Version("sub/copy.so"), 0x01020304u);
  EXPECT_EQ(Version(dir_ + "/sub/copy.so"), 0x01020304u);
  EXPECT_EQ(Version("no-such-library.so"), 0u);
}

// The library's module name means its own file, here this test program
// (which carries no note): a file of that name in the current directory,
// versioned or not, never stands in for it.
TEST_F(FileVersionTest, LibraryModuleNameMeansTheLibrarysOwnFile) {
  fs::current_path(dir_);
  EXPECT_EQ(Version(kLibraryModuleName), 0u);
  Write(kLibraryModuleName, ReadAll(KVQUSB_FIXTURE_V1_2_3_4_PATH));
  EXPECT_EQ(Version(kLibraryModuleName), 0u);
  Write(kLibraryModuleName, Bytes{'M', 'Z', 0, 0});
  EXPECT_EQ(Version(kLibraryModuleName), 0u);
}

// --- Written images: every class and byte order ---

TEST_F(FileVersionTest, ReadsEveryClassAndByteOrder) {
  const ElfShape shapes[] = {
      {true, false, 4}, {true, true, 4}, {false, false, 4}, {false, true, 4}, {true, false, 8}};
  for (const ElfShape &shape : shapes) {
    SCOPED_TRACE(::testing::Message() << "64-bit " << shape.is64 << " big " << shape.big
                                      << " align " << shape.note_align);
    ElfImage image(shape, VersionNote(shape, 1, 2, 3, 0x0104));
    EXPECT_EQ(Version(Write("image", image.bytes)), 0x01020304u);
  }
}

TEST_F(FileVersionTest, FindsOurNoteAmongOthers) {
  ElfShape shape;
  Bytes notes = Note(shape, "GNU", 3, Bytes(20, 0xAB));
  Bytes ours = VersionNote(shape, 4, 3, 2, 1);
  notes.insert(notes.end(), ours.begin(), ours.end());
  EXPECT_EQ(Version(Write("image", ElfImage(shape, notes).bytes)), 0x04030201u);
}

// Notes that are almost ours: another owner, type or size.
TEST_F(FileVersionTest, NotesThatAreNotOursGiveNoVersion) {
  ElfShape shape;
  const Bytes parts = Parts(shape, 1, 2, 3, 4);
  const Bytes notes[] = {
      Note(shape, "kvqus", 1, parts),
      Note(shape, "kvqusbx", 1, parts),
      Note(shape, "kvqusb", 1, parts, /*with_terminator=*/false),
      Note(shape, "kvqusb", 2, parts),
      Note(shape, "kvqusb", 1, Bytes(parts.begin(), parts.begin() + 6)),
      Note(shape, "kvqusb", 1, Bytes(12, 1)),
  };
  for (const Bytes &note : notes) {
    EXPECT_EQ(Version(Write("image", ElfImage(shape, note).bytes)), 0u);
  }
  // The same note in a section of another type.
  ElfImage other_type(shape, VersionNote(shape, 1, 2, 3, 4));
  other_type.SetNoteSection(1, other_type.note_offset(), other_type.note_size(), 4);
  EXPECT_EQ(Version(Write("image", other_type.bytes)), 0u);
}

// --- Files that are no ELF, truncated ones and lying ones ---

TEST_F(FileVersionTest, NamesThatAreNoVersionedFileGiveZero) {
  EXPECT_EQ(GetFVersion(platform_, nullptr), 0u);
  EXPECT_EQ(Version(""), 0u);
  EXPECT_EQ(Version(dir_ + "/missing.so"), 0u);
  EXPECT_EQ(Version(dir_), 0u);  // a directory
  EXPECT_EQ(Version(Write("empty", {})), 0u);
  EXPECT_EQ(Version(Write("text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'})), 0u);
  // A FIFO is refused without waiting for a writer.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Version(fifo), 0u);
}

TEST_F(FileVersionTest, TruncatedLibrariesGiveZero) {
  const Bytes library = ReadAll(KVQUSB_FIXTURE_V1_2_3_4_PATH);
  ASSERT_GT(library.size(), 4096u);
  for (size_t keep : {size_t{4}, size_t{16}, size_t{40}, size_t{64}, size_t{1024},
                      library.size() - 1}) {
    Bytes cut(library.begin(), library.begin() + static_cast<long>(keep));
    EXPECT_EQ(Version(Write("cut", cut)), 0u) << "kept " << keep << " bytes";
  }
}

// Every size and offset that points past the end, or wraps, is refused;
// under the address sanitizer this also shows that nothing is read out of
// bounds.
TEST_F(FileVersionTest, LyingImagesGiveZero) {
  struct Case {
    const char *what;
    std::function<void(ElfImage &)> lie;
  };
  const uint64_t huge = ~uint64_t{0} - 15;
  const Case cases[] = {
      {"bad magic", [](ElfImage &i) { i.bytes[1] = 'X'; }},
      {"unknown class", [](ElfImage &i) { i.bytes[4] = 3; }},
      {"unknown byte order", [](ElfImage &i) { i.bytes[5] = 0; }},
      {"table past the end", [](ElfImage &i) { i.SetTableOffset(i.bytes.size()); }},
      {"table offset wraps", [&](ElfImage &i) { i.SetTableOffset(huge); }},
      {"no table", [](ElfImage &i) { i.SetTableOffset(0); }},
      {"more sections than the file holds", [](ElfImage &i) { i.SetEntryCount(0xFFFF); }},
      {"no sections", [](ElfImage &i) { i.SetEntryCount(0); }},
      {"entries smaller than a section header", [](ElfImage &i) { i.SetEntrySize(8); }},
      {"entries of the largest size", [](ElfImage &i) { i.SetEntrySize(0xFFFF); }},
      {"notes past the end",
       [](ElfImage &i) { i.SetNoteSection(7, i.bytes.size(), i.note_size(), 4); }},
      {"notes run past the end",
       [](ElfImage &i) { i.SetNoteSection(7, i.note_offset(), i.bytes.size(), 4); }},
      {"notes offset wraps", [&](ElfImage &i) { i.SetNoteSection(7, huge, 32, 4); }},
      {"notes size wraps", [&](ElfImage &i) { i.SetNoteSection(7, i.note_offset(), huge, 4); }},
      {"name size past the section", [](ElfImage &i) { i.SetNoteWord(0, 0xFFFFFFFF); }},
      {"name size just past the section",
       [](ElfImage &i) { i.SetNoteWord(0, static_cast<uint32_t>(i.note_size() - 12 + 1)); }},
      {"description size past the section", [](ElfImage &i) { i.SetNoteWord(4, 0xFFFFFFFF); }},
      {"description size just past the section",
       [](ElfImage &i) { i.SetNoteWord(4, static_cast<uint32_t>(i.note_size() - 12 - 8 + 1)); }},
      {"section cut inside the note header",
       [](ElfImage &i) { i.SetNoteSection(7, i.note_offset(), 11, 4); }},
      {"section cut inside the description",
       [](ElfImage &i) { i.SetNoteSection(7, i.note_offset(), i.note_size() - 2, 4); }},
  };
  for (bool is64 : {true, false}) {
    for (bool big : {false, true}) {
      const ElfShape shape{is64, big, 4};
      // The honest image reads; each lie does not.
      ElfImage honest(shape, VersionNote(shape, 1, 2, 3, 4));
      ASSERT_EQ(Version(Write("image", honest.bytes)), 0x01020304u);
      for (const Case &c : cases) {
        ElfImage image(shape, VersionNote(shape, 1, 2, 3, 4));
        c.lie(image);
        EXPECT_EQ(Version(Write("image", image.bytes)), 0u)
            << c.what << " (64-bit " << is64 << ", big " << big << ")";
      }
    }
  }
}

}  // namespace
}  // namespace kvq
