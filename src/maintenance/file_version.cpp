// The packed version of a file: one byte per part, a.b.c.d from the top.
#include "maintenance/file_version.h"

namespace kvq {

uint32_t GetFVersion(Platform &platform, const char *file_name) {
  uint16_t parts[4] = {};
  if (file_name == nullptr || !platform.GetFileVersion(file_name, parts)) return 0;
  // Each part keeps only its low byte: 1.300.0.0 packs as 1.44.0.0.
  return (uint32_t{parts[0]} & 0xFFu) << 24 | (uint32_t{parts[1]} & 0xFFu) << 16 |
         (uint32_t{parts[2]} & 0xFFu) << 8 | (uint32_t{parts[3]} & 0xFFu);
}

}  // namespace kvq
