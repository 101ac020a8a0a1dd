// Listing the cards present and choosing the one the library locates.
#pragma once

#include <cstdint>

#include "core/library.h"

namespace kvq {

ResultCode ListCards(Library &lib, KvqCardEntry *entries, uint32_t capacity, uint32_t *count);
ResultCode ChooseCard(Library &lib, const char *device_path);
ResultCode ChooseCardBySerial(Library &lib, uint32_t serial);

}  // namespace kvq
