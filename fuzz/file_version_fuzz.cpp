// ZEV_GetFVersion on a file of arbitrary contents: the reader of the version
// note must stay inside the file and inside its own limits whatever the
// headers claim, and the packed answer must be the note's four parts.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz_target.h"
#include "maintenance/file_version.h"
#include "platform/posix/posix_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static kvq::PosixPlatform platform(kvq::MonotonicClock());
  static int fd = memfd_create("kvqusb-fuzz-version", MFD_CLOEXEC);
  if (fd < 0) FuzzFailure("memfd_create");
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    FuzzFailure("writing the file");
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  uint16_t parts[4] = {};
  bool found = platform.GetFileVersion(path.c_str(), parts);
  uint32_t packed = kvq::GetFVersion(platform, path.c_str());
  uint32_t expected = found ? (uint32_t{parts[0]} & 0xFF) << 24 | (uint32_t{parts[1]} & 0xFF) << 16 |
                                  (uint32_t{parts[2]} & 0xFF) << 8 | (uint32_t{parts[3]} & 0xFF)
                            : 0;
  FUZZ_CHECK(packed == expected);
  return 0;
}
