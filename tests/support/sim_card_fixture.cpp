// SimCardTest: a card's pipes opened straight through the platform (POSIX or
// Windows), for tests of the simulated card below the library.
#include <algorithm>

#include "protocol/driver_interface.h"
#include "support/sim_fixture.h"

namespace kvq::testing {

// Runs before the base destructor, so the pipes are closed while platform_ still exists.
SimCardTest::~SimCardTest() { ClosePipes(); }

// Pipe i lands in pipes_[i], the index Control takes: 0 for commands, 1 for replies, 2 for the
// stream. Pipes opened before a failure stay in pipes_ until ClosePipes.
bool SimCardTest::OpenPipes(const sim::SimulatedCard &card) {
  for (int i = 0; i < 3; ++i) {
    std::string path = card.path() + kPipeSeparator + kPipeNames[i];
    pipes_[i] = platform_->CreateFile(path.c_str(), kFileAttributeNormal);
    if (pipes_[i] == nullptr) {
      ADD_FAILURE() << "cannot open " << path << ": error " << platform_->LastError();
      return false;
    }
  }
  return true;
}

void SimCardTest::ClosePipes() {
  for (Handle &pipe : pipes_) {
    if (pipe) platform_->CloseHandle(pipe);
    // Cleared so that a second call, such as the destructor's after a test's own, closes nothing
    // twice.
    pipe = nullptr;
  }
}

uint32_t SimCardTest::Control(int pipe, uint32_t code, const void *in, uint32_t in_size, void *out,
                              uint32_t out_size, uint32_t *returned) {
  uint32_t count = 0;
  bool ok = platform_->DeviceIoControl(pipes_[pipe], code, in, in_size, out, out_size, &count);
  if (returned) *returned = count;
  return ok ? 0 : platform_->LastError();
}

uint32_t SimCardTest::Write(const std::vector<uint8_t> &packet) {
  // Zeroed and fixed at 64 bytes, so `packet` must not be longer: the copy checks no bound.
  uint8_t buffer[64] = {};
  std::copy(packet.begin(), packet.end(), buffer);
  return Control(0, IOCTL_WRITE_COMMAND, buffer, static_cast<uint32_t>(packet.size()), buffer, 64);
}

std::vector<uint8_t> SimCardTest::Exchange(const std::vector<uint8_t> &packet) {
  if (Write(packet) != 0) return {};
  uint8_t reply[64] = {};
  uint32_t returned = 0;
  if (Control(1, IOCTL_READ_REPLY, nullptr, 0, reply, 64, &returned) != 0) return {};
  return {reply, reply + returned};
}

uint32_t SimCardTest::BeginStream(uint32_t samples, uint32_t packet_samples, StreamBlock *block) {
  StreamBlock local{};
  local.BufferSamples = samples;
  local.BufferBytes = 2 * samples;
  local.PacketSamples = packet_samples;
  uint32_t error = Control(2, IOCTL_STREAM_BEGIN, &local, sizeof local, &local, sizeof local);
  // Taken from the returned block, not the request, and only on success: ReadBuffer sizes its
  // buffers by it.
  if (error == 0) buffer_bytes_ = local.BufferBytes;
  if (block) *block = local;
  return error;
}

uint32_t SimCardTest::EndStream(StreamBlock *block) {
  return Control(2, IOCTL_STREAM_END, block, sizeof *block, block, sizeof *block);
}

uint32_t SimCardTest::ReadBuffer(std::vector<uint8_t> *buffer, bool last, uint32_t *returned) {
  // Zeroed first, so bytes the request leaves unwritten read as 0 rather than as an earlier
  // buffer's.
  buffer->assign(buffer_bytes_, 0);
  return Control(2, last ? IOCTL_READ_LAST_BUFFER : IOCTL_READ_BUFFER, nullptr, 0, buffer->data(),
                 buffer_bytes_, returned);
}

uint16_t WordAt(const std::vector<uint8_t> &bytes, size_t n) {
  // Low byte first: bytes 0x34, 0x12 give 0x1234. at() throws when the word lies past the end.
  return static_cast<uint16_t>(bytes.at(2 * n) | bytes.at(2 * n + 1) << 8);
}

}  // namespace kvq::testing
