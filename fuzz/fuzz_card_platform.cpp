/*
 * Stands in for the operating system beneath the library, keeping handles, memory blocks and the
 * last error in its own sets and fields. Discovery yields a single interface whose path leads to
 * CreateFile, and the handle it returns must still be open when DeviceIoControl is called. That
 * call logs the request, then hands it to Fuzzed while the source has bytes, and otherwise to
 * Healthy or a plain failure. Failures that set an error go through Fail, which stores the code
 * for LastError.
 */
#include "fuzz_card_platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "protocol/build_constants.h"
#include "protocol/driver_interface.h"

namespace kvq::fuzz {
namespace {

DeviceSet const kTheSet = reinterpret_cast<DeviceSet>(uintptr_t{0x5e7});
// Cannot collide with a device handle, since those start at 0x1010 and rise in steps of 0x10.
Handle const kMarker = reinterpret_cast<Handle>(uintptr_t{0x3a7});
constexpr uint32_t kErrorNoReply = kErrorIoDevice;

}  // namespace

FuzzCardPlatform::FuzzCardPlatform(int generation, ByteSource *source, Exhausted exhausted)
    : path_(std::string("fuzz:0:") +
            (generation == 1 ? kMatchFirstGeneration : kMatchSecondGeneration)),
      source_(source),
      exhausted_(exhausted) {}

FuzzCardPlatform::~FuzzCardPlatform() {
  // Frees what GlobalFree was never called for; blocks already freed have left the set.
  for (void *block : blocks_) std::free(block);
}

DeviceSet FuzzCardPlatform::OpenDeviceSet(const InterfaceClass &) { return kTheSet; }

bool FuzzCardPlatform::EnumDeviceInterface(DeviceSet set, const InterfaceClass &, uint32_t index,
                                           DeviceInterface *iface) {
  if (set != kTheSet) return Fail(kErrorInvalidHandle);
  if (index > 0) return Fail(kErrorNoMoreItems);
  iface->index = index;
  return true;
}

bool FuzzCardPlatform::GetDeviceInterfacePath(DeviceSet set, const DeviceInterface &,
                                              std::string *path) {
  if (set != kTheSet) return Fail(kErrorInvalidHandle);
  *path = path_;
  return true;
}

void FuzzCardPlatform::CloseDeviceSet(DeviceSet) {}

Handle FuzzCardPlatform::CreateFile(const char *path, uint32_t) {
  // Compares only the length of path_, so a path with a pipe name appended still matches.
  if (path == nullptr || std::strncmp(path, path_.c_str(), path_.size()) != 0) {
    Fail(kErrorFileNotFound);
    return nullptr;
  }
  // Now and then a pipe that will not open.
  if (source_ != nullptr && !source_->empty() && source_->Byte() == 0xFF) {
    Fail(kErrorFileNotFound);
    return nullptr;
  }
  // Values are not reused, so a handle kept after CloseHandle stays invalid even when another pipe
  // has been opened since.
  Handle handle = reinterpret_cast<Handle>(next_handle_ += 0x10);
  open_.insert(handle);
  return handle;
}

bool FuzzCardPlatform::CloseHandle(Handle handle) {
  // The marker is never in open_, so it closes without touching the count of open device handles.
  if (handle == kMarker) return true;
  if (open_.erase(handle) == 0) return Fail(kErrorInvalidHandle);
  return true;
}

bool FuzzCardPlatform::DeviceIoControl(Handle handle, uint32_t code, const void *in,
                                       uint32_t in_size, void *out, uint32_t out_size,
                                       uint32_t *bytes_returned) {
  // Counted before the handle check, so requests on closed handles count too.
  ++device_calls_;
  if (!IsOpen(handle)) return Fail(kErrorInvalidHandle);
  // Recorded before the outcome is chosen: commands() also holds packets whose request then fails.
  if (code == IOCTL_WRITE_COMMAND && in != nullptr) {
    const auto *bytes = static_cast<const uint8_t *>(in);
    commands_.emplace_back(bytes, bytes + in_size);
  }
  if (source_ == nullptr || source_->empty()) {
    if (exhausted_ == Exhausted::kFail) return Fail(kErrorGenFailure);
    return Healthy(code, in, in_size, out, out_size, bytes_returned);
  }
  return Fuzzed(code, in, in_size, out, out_size, bytes_returned);
}

bool FuzzCardPlatform::Healthy(uint32_t code, const void *in, uint32_t in_size, void *out,
                               uint32_t out_size, uint32_t *bytes_returned) {
  auto *bytes = static_cast<uint8_t *>(out);
  uint32_t n = 0;
  switch (code) {
    case IOCTL_GET_INFO: {
      const uint8_t info[kInfoBlockSize] = {1, 0, 0, 0, 1, 0, 0, 0};
      n = std::min<uint32_t>(out_size, kInfoBlockSize);
      std::memcpy(bytes, info, n);
      break;
    }
    case IOCTL_WRITE_COMMAND:
      n = in_size;
      break;
    case IOCTL_READ_REPLY:
      if (out_size == 0) return Fail(kErrorNoReply);
      std::memset(bytes, 0, out_size);  // status 0, zero data
      n = out_size;
      break;
    case IOCTL_GET_READY:
      if (out_size > 0) bytes[0] = 1;
      n = out_size;
      break;
    case IOCTL_STREAM_BEGIN:
    case IOCTL_STREAM_END:
      // The two buffers may overlap, hence memmove; when they are the same one, the block is
      // already in place.
      if (in != out && in != nullptr) std::memmove(bytes, in, std::min(in_size, out_size));
      n = out_size;
      break;
    default:  // buffers: the samples stay as they are
      n = out_size;
      break;
  }
  *bytes_returned = n;
  return true;
}

bool FuzzCardPlatform::Fuzzed(uint32_t code, const void *in, uint32_t in_size, void *out,
                              uint32_t out_size, uint32_t *bytes_returned) {
  ByteSource &source = *source_;
  switch (source.Byte() % 8) {
    case 0: return Fail(kErrorInvalidHandle);
    case 1: return Fail(source.U32());
    case 2: {  // the driver's conditions, with arbitrary upper bits
      static const uint8_t kConditions[] = {7, 12, 17};
      uint32_t error = source.U32();
      // Keeps the upper 24 bits and picks the low byte: 0x12340005 has low byte 5, 5 % 3 is 2, so
      // the error becomes 0x12340011 (condition 17).
      return Fail((error & ~0xFFu) | kConditions[(error & 0xFF) % 3]);
    }
    default: break;
  }
  StreamBlock sent{};
  bool stream_block = (code == IOCTL_STREAM_BEGIN || code == IOCTL_STREAM_END) &&
                      in != nullptr && in_size == sizeof sent;
  // Saved before out is filled, because in and out may be the same buffer.
  if (stream_block) std::memcpy(&sent, in, sizeof sent);

  // The + 1 makes a full answer possible: an out_size of 4 gives 0 to 4.
  uint32_t n = out_size == 0 ? 0 : source.U32() % (out_size + 1);
  if (out != nullptr) source.Take(out, n);  // what it lacks stays as it was
  // Depends on out_size, not n, so the words are restored even after a short answer.
  if (stream_block && out != nullptr && out_size >= sizeof sent) {
    StreamBlock answer;
    std::memcpy(&answer, out, sizeof answer);
    answer.BufferSamples = sent.BufferSamples;
    answer.BufferBytes = sent.BufferBytes;
    answer.PacketSamples = sent.PacketSamples;
    std::memcpy(out, &answer, sizeof answer);
  }
  *bytes_returned = n;
  return true;
}

Handle FuzzCardPlatform::CreateMarker(const char *, bool *existed) {
  *existed = false;
  return kMarker;
}

Handle FuzzCardPlatform::GlobalAlloc(uint32_t, uint32_t bytes) {
  // malloc(0) may return null, which would pass for a lack of memory.
  void *block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) {
    Fail(kErrorNotEnoughMemory);
    return nullptr;
  }
  blocks_.insert(block);
  return block;
}

void *FuzzCardPlatform::GlobalLock(Handle memory) {
  return blocks_.count(memory) != 0 ? memory : nullptr;
}

Handle FuzzCardPlatform::GlobalFree(Handle memory) {
  // Erasing first means a second free, or an unknown handle, is handed back as a failure and never
  // reaches std::free.
  if (blocks_.erase(memory) == 0) return memory;
  std::free(memory);
  return nullptr;
}

bool FuzzCardPlatform::GetFileVersion(const char *, uint16_t *) { return false; }

}  // namespace kvq::fuzz
