// FLAC through libFLAC, with the recording's facts as Vorbis comments.
//
// libFLAC hands over the stream one frame at a time, and each frame goes to
// the file whole or not at all: a write that fails (a full disk, a size
// limit) is cut off again, and the stream info block is then rewritten in
// place with the count of the frames the file holds and no checksum (which
// would cover samples the file lost), so that the file still passes
// `flac -t` and its sample count is right.
#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "calibration_options.h"
#include "sample_writer.h"

namespace kvqtool {
namespace {

// "fLaC", the stream info block's header, then its fields: the rate,
// channels, bits and total samples are 8 bytes at 18, the MD5 sum 16 at 26.
constexpr off_t kStreamInfoCountAt = 4 + 4 + 10;
constexpr off_t kStreamInfoMd5At = kStreamInfoCountAt + 8;
constexpr size_t kChunkFrames = 4096;

// Start must succeed before frames are written, and Finish ends the stream. libFLAC calls the
// static callbacks from inside its init, process and finish calls with this object as their data,
// so the object must stay at one address. The first failure is kept in error_ and stops further
// output.
class FlacWriter : public SampleWriter {
 public:
  // The stream info holds a whole number of hertz, so 44099.6 is rounded to 44100; the exact rate
  // goes into the KVQUSB_SAMPLE_RATE tag.
  FlacWriter(int fd, const StreamShape &shape)
      : SampleWriter(shape.channels),
        fd_(fd),
        rate_(static_cast<uint32_t>(std::lround(shape.channel_rate))),
        wide_(kChunkFrames * static_cast<size_t>(shape.channels)) {}

  ~FlacWriter() override {
    // The encoder keeps pointing at tags_ without owning it, so the encoder goes first. After
    // Finish it is already null.
    if (encoder_ != nullptr) FLAC__stream_encoder_delete(encoder_);
    if (tags_ != nullptr) FLAC__metadata_object_delete(tags_);
  }

  bool Start(const StreamShape &shape, const RecordingFacts &facts, std::string *error) {
    encoder_ = FLAC__stream_encoder_new();
    tags_ = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (encoder_ == nullptr || tags_ == nullptr) {
      *error = "out of memory";
      return false;
    }
    std::vector<std::pair<const char *, std::string>> tags = {
        {"DATE", facts.start_time},
        {"COMMENT", FactsComment(shape, facts)},
        {"ENCODER", facts.software},
        {"KVQUSB_SAMPLE_RATE", fmt_rate(shape.channel_rate)},
        {"KVQUSB_CARD", facts.card},
        {"KVQUSB_FIRMWARE", facts.firmware},
        {"KVQUSB_SERIAL", std::to_string(facts.serial)},
        {"KVQUSB_START_TIME", facts.start_time},
    };
    if (!facts.calibration.empty()) {
      tags.emplace_back("KVQUSB_CALIBRATION", CalibrationJson(facts.calibration, shape.channels));
    }
    for (const auto &[name, value] : tags) {
      FLAC__StreamMetadata_VorbisComment_Entry entry;
      // The false hands the entry's allocated memory to tags_ instead of copying it, so it is not
      // freed here.
      if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name,
                                                                          value.c_str()) ||
          !FLAC__metadata_object_vorbiscomment_append_comment(tags_, entry, false)) {
        *error = "cannot make the FLAC tags";
        return false;
      }
    }
    FLAC__stream_encoder_set_channels(encoder_, static_cast<uint32_t>(channels_));
    FLAC__stream_encoder_set_bits_per_sample(encoder_, 16);
    FLAC__stream_encoder_set_sample_rate(encoder_, rate_);
    // A frame header can hold a rate of at most 65535 tens of hertz, 655350; above that the
    // streamable subset is switched off.
    FLAC__stream_encoder_set_streamable_subset(encoder_, rate_ <= 655350);
    FLAC__stream_encoder_set_compression_level(encoder_, 5);
    FLAC__StreamMetadata *metadata[] = {tags_};
    FLAC__stream_encoder_set_metadata(encoder_, metadata, 1);
    // The settings above must come before this call, which already sends the stream's header and
    // the tags through WriteCallback.
    auto status = FLAC__stream_encoder_init_stream(encoder_, &WriteCallback, &SeekCallback,
                                                   &TellCallback, nullptr, this);
    // An error noted by WriteCallback says more than libFLAC's general status, so it is preferred,
    // and what was already written is cut away.
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
      *error = error_.empty() ? FLAC__StreamEncoderInitStatusString[status] : error_;
      CutBack(fd_, 0);
      return false;
    }
    return true;
  }

  bool Finish() override {
    if (encoder_ == nullptr) return error_.empty();
    const bool finished = FLAC__stream_encoder_finish(encoder_) != 0;
    FLAC__stream_encoder_delete(encoder_);
    encoder_ = nullptr;
    // finish can still write the last, shorter block, so the count is taken from the frames on
    // disk only now, replacing the running count from WriteFrames.
    samples_written_ = frames_in_file_ * static_cast<uint64_t>(channels_);
    if (finished && error_.empty()) return true;
    if (error_.empty()) NoteError("the FLAC encoder failed");
    RewriteStreamInfo();
    return false;
  }

 protected:
  bool WriteFrames(const int16_t *samples, size_t frames) override {
    const auto channels = static_cast<size_t>(channels_);
    while (frames > 0) {
      const size_t chunk = std::min(frames, kChunkFrames);
      // libFLAC takes 32-bit samples, so each is widened with its sign. wide_ has room for
      // kChunkFrames frames, which is why longer input is split.
      std::copy_n(samples, chunk * channels, wide_.begin());
      if (!FLAC__stream_encoder_process_interleaved(encoder_, wide_.data(),
                                                    static_cast<uint32_t>(chunk))) {
        if (error_.empty()) NoteError("the FLAC encoder failed");
        // Samples the encoder had accepted but not yet written are taken out of the count again.
        samples_written_ = frames_in_file_ * channels;
        return false;
      }
      samples_written_ += chunk * channels;
      samples += chunk * channels;
      frames -= chunk;
    }
    return true;
  }

 private:
  static std::string fmt_rate(double rate) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.17g", rate);
    return text.data();
  }

  static FLAC__StreamEncoderWriteStatus WriteCallback(const FLAC__StreamEncoder *,
                                                      const FLAC__byte buffer[], size_t bytes,
                                                      uint32_t samples, uint32_t, void *data) {
    auto *self = static_cast<FlacWriter *>(data);
    // After one failure nothing more is accepted: a later frame behind a lost one would leave a
    // gap in the stream.
    if (!self->error_.empty()) return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    // The offset from before the write marks where a torn frame is cut off; on a pipe lseek fails
    // and nothing is cut.
    const off_t at = lseek(self->fd_, 0, SEEK_CUR);
    if (!WriteAll(self->fd_, buffer, bytes)) {
      self->NoteError();
      if (at >= 0) CutBack(self->fd_, static_cast<uint64_t>(at));
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    self->frames_in_file_ += samples;  // 0 for metadata
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }

  static FLAC__StreamEncoderSeekStatus SeekCallback(const FLAC__StreamEncoder *,
                                                    FLAC__uint64 offset, void *data) {
    auto *self = static_cast<FlacWriter *>(data);
    // A pipe cannot seek; unsupported, unlike an error, lets libFLAC finish and leave the header
    // as first written.
    return lseek(self->fd_, static_cast<off_t>(offset), SEEK_SET) < 0
               ? FLAC__STREAM_ENCODER_SEEK_STATUS_UNSUPPORTED
               : FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
  }

  static FLAC__StreamEncoderTellStatus TellCallback(const FLAC__StreamEncoder *,
                                                    FLAC__uint64 *offset, void *data) {
    auto *self = static_cast<FlacWriter *>(data);
    const off_t at = lseek(self->fd_, 0, SEEK_CUR);
    if (at < 0) return FLAC__STREAM_ENCODER_TELL_STATUS_UNSUPPORTED;
    *offset = static_cast<FLAC__uint64>(at);
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
  }

  // The count of the frames that reached the file, and "no checksum".
  void RewriteStreamInfo() {
    // From the top: 20 bits of rate, 3 of channels minus one, 5 of bits per sample minus one (15
    // for 16), 36 of frame count. At 48000 Hz with two channels and a small count the bytes start
    // 0B B8 02 F0.
    const uint64_t fields = uint64_t{rate_} << 44 |
                            uint64_t(static_cast<uint32_t>(channels_) - 1) << 41 |
                            uint64_t{15} << 36 | (frames_in_file_ & 0xFFFFFFFFFull);
    std::array<uint8_t, 8 + 16> bytes{};
    for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(fields >> (56 - 8 * i));
    // Bytes 18 to 25 take the fields and 26 to 41 stay zero, which FLAC reads as an unknown
    // checksum. One pwrite does both without moving the file offset.
    if (pwrite(fd_, bytes.data(), bytes.size(), kStreamInfoCountAt) !=
        static_cast<ssize_t>(bytes.size())) {
      NoteError();
    }
    static_assert(kStreamInfoMd5At == kStreamInfoCountAt + 8);
  }

  int fd_;
  uint32_t rate_;
  std::vector<FLAC__int32> wide_;
  FLAC__StreamEncoder *encoder_ = nullptr;
  FLAC__StreamMetadata *tags_ = nullptr;
  uint64_t frames_in_file_ = 0;  // samples per channel in complete frames on disk
};

}  // namespace

std::unique_ptr<SampleWriter> MakeFlacWriter(int fd, const StreamShape &shape,
                                             const RecordingFacts &facts, std::string *error) {
  auto writer = std::make_unique<FlacWriter>(fd, shape);
  // On failure the writer's destructor frees whatever Start had made.
  if (!writer->Start(shape, facts, error)) return nullptr;
  return writer;
}

}  // namespace kvqtool
