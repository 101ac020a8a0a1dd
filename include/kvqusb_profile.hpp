// kvqusb_profile.hpp: what each generation of the KVQ USB A/D card is.
//
// One row per generation: its USB product ID and driver text, how it makes
// its sampling rate, the frame, packet and buffer lengths it takes, how the
// stream option bits change what it puts on the link, how a start becomes
// ready, and the link's facts. The library, kvqusb.hpp, the command-line
// tool and the SoapySDR module all read this table and the functions below
// it, so they never disagree about a card. Header-only, C++20, no other
// header of the library needed.
//
// A new generation is one more row in kCardProfiles (and, for the simulated
// card, its firmware model's own behaviour).
#ifndef KVQUSB_PROFILE_HPP
#define KVQUSB_PROFILE_HPP

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvqusb {

enum class Generation : int {
  unknown = 0,  // no card located
  v1 = 1,       // V1.x: 1250 Hz to 500 kHz, the 10 MHz clock divided
  v2 = 2,       // V2.x: 6, 12 or 24 MHz
};

// The stream flag bits of a second-generation card that the library reads;
// the other bits and the two option bytes are the card's.
inline constexpr uint8_t kStreamFlagHalfRate = 0x04;     // the rate code's rate, halved
inline constexpr uint8_t kStreamFlagTwoChannels = 0x08;  // frames of two; the library sets it

// The driver's texts, as the library hands them out in the record's
// DriverName (Windows-1252: 0xAE is the registered sign). One object each,
// so that the record's pointer is the same wherever it is compared.
inline constexpr char kDriverTextV1[] = "Windows\xAE driver of KVQ USB V1.x A/D card";
inline constexpr char kDriverTextV2[] = "Windows\xAE driver of KVQ USB V2.x A/D card";

// A rate whose deviation from the request is above this (relative: 1e-4 is
// 0.01 %) is worth telling the user about.
inline constexpr double kRateDeviationWarning = 1e-4;

// How a generation makes its sampling rate: either a base clock divided by
// a whole number, or one of a short list of rates.
struct RateRule {
  // Divided clock: base_clock_hz / d for d from min_divider to max_divider.
  // 0 for a list.
  double base_clock_hz = 0;
  uint32_t min_divider = 0;
  uint32_t max_divider = 0;
  // The requests the library takes, both ends included.
  double min_hz = 0;
  double max_hz = 0;
  // List: the rates, ascending (rate_count of them); the card is told each
  // as its rate in units of code_unit_hz.
  std::array<double, 4> rates{};
  std::size_t rate_count = 0;
  double code_unit_hz = 0;

  constexpr bool divided() const noexcept { return base_clock_hz > 0; }
};

struct CardProfile {
  Generation generation;
  const char *name;         // "V1.x"
  uint16_t product_id;      // USB idProduct
  const char *driver_text;  // the record's DriverName, Windows-1252
  const char *rates_text;   // the rates, as a person reads them

  RateRule rate;
  // What the tool and the bindings ask for when the client names no rate.
  double default_rate;

  // Samples per frame (channels) the card takes.
  std::array<uint16_t, 4> frame_lengths;
  std::size_t frame_count;

  // Packets: on some generations the packet must be the link's largest; on
  // others from 1 to it, a whole number of frames.
  bool packet_is_link_max;
  // The link's largest packet, in samples.
  uint16_t max_packet_full_speed;
  uint16_t max_packet_high_speed;
  // Packets a link carries each second (full speed, and eight microframes
  // of it on a high-speed link).
  uint32_t packets_per_second_full_speed;
  uint32_t packets_per_second_high_speed;
  // The largest packet the card's firmware takes, in bytes.
  uint32_t max_packet_bytes;

  // Buffers, in samples, both ends included; a whole number of packets.
  uint32_t min_buffer;
  uint32_t max_buffer;

  // Stream: the option bits the library acts on (0: none), and the most
  // samples per second the card carries (0: bounded by the link's packets
  // per second times the packet instead).
  uint8_t stream_flag_bits;
  double max_stream_rate;

  // The start: the card answers a ready query (polled every
  // ready_poll_ms for up to ready_timeout_ms), or has none and is ready
  // settle_ms after the driver's stream has begun.
  bool has_ready_query;
  uint32_t ready_timeout_ms;
  uint32_t ready_poll_ms;
  uint32_t settle_ms;

  // The link word: the whole of record bytes 16 to 19, or only byte 16
  // (bytes 17 to 19 are then the stream options).
  bool link_speed_low_byte;
  // CMD_SET_PARAMETERS' whole length, marker and opcode included.
  uint32_t set_parameters_length;

  // The optimal parameter set: derived from the rate (packets of a
  // thousandth of a second at full speed, this many to a buffer), or fixed.
  bool optimal_derived;
  uint32_t optimal_packets_per_buffer;
  double optimal_rate;
  uint16_t optimal_packet;
  uint32_t optimal_buffer;
};

inline constexpr std::array<CardProfile, 2> kCardProfiles = {{
    {
        .generation = Generation::v1,
        .name = "V1.x",
        .product_id = 0x00f1,
        .driver_text = kDriverTextV1,
        .rates_text = "1250 Hz to 500 kHz",
        .rate = {.base_clock_hz = 10000000.0,
                 .min_divider = 20,
                 .max_divider = 8000,
                 .min_hz = 1250.0,
                 .max_hz = 500000.0},
        .default_rate = 100000.0,
        .frame_lengths = {1, 2, 4},
        .frame_count = 3,
        .packet_is_link_max = false,
        .max_packet_full_speed = 511,
        .max_packet_high_speed = 512,
        .packets_per_second_full_speed = 999,
        .packets_per_second_high_speed = 7992,
        .max_packet_bytes = 1024,
        .min_buffer = 1,
        .max_buffer = 0x10000,
        .stream_flag_bits = 0,
        .max_stream_rate = 0,
        .has_ready_query = false,
        .ready_timeout_ms = 0,
        .ready_poll_ms = 0,
        .settle_ms = 300,
        .link_speed_low_byte = false,
        .set_parameters_length = 7,
        .optimal_derived = true,
        .optimal_packets_per_buffer = 62,
        .optimal_rate = 0,
        .optimal_packet = 0,
        .optimal_buffer = 0,
    },
    {
        .generation = Generation::v2,
        .name = "V2.x",
        .product_id = 0x00f3,
        .driver_text = kDriverTextV2,
        .rates_text = "6, 12 or 24 MHz",
        .rate = {.min_hz = 6000000.0,
                 .max_hz = 24000000.0,
                 .rates = {6000000.0, 12000000.0, 24000000.0},
                 .rate_count = 3,
                 .code_unit_hz = 1000000.0},
        .default_rate = 6000000.0,
        .frame_lengths = {1, 2},
        .frame_count = 2,
        .packet_is_link_max = true,
        .max_packet_full_speed = 511,
        .max_packet_high_speed = 512,
        .packets_per_second_full_speed = 999,
        .packets_per_second_high_speed = 7992,
        .max_packet_bytes = 1024,
        .min_buffer = 0x4000,
        .max_buffer = 0x200000,
        .stream_flag_bits = kStreamFlagHalfRate | kStreamFlagTwoChannels,
        .max_stream_rate = 12582912.0,
        .has_ready_query = true,
        .ready_timeout_ms = 2000,
        .ready_poll_ms = 10,
        .settle_ms = 0,
        .link_speed_low_byte = true,
        .set_parameters_length = 8,
        .optimal_derived = false,
        .optimal_packets_per_buffer = 0,
        .optimal_rate = 6000000.0,
        .optimal_packet = 512,
        .optimal_buffer = 0x100000,
    },
}};

// --------------------------------------------------------------- lookup ---

// The generation's row, or nullptr for Generation::unknown.
constexpr const CardProfile *profile_for(Generation generation) noexcept {
  for (const CardProfile &p : kCardProfiles) {
    if (p.generation == generation) return &p;
  }
  return nullptr;
}

// The row of a USB product ID, or nullptr for a device that is no card.
constexpr const CardProfile *profile_for_product(uint16_t product_id) noexcept {
  for (const CardProfile &p : kCardProfiles) {
    if (p.product_id == product_id) return &p;
  }
  return nullptr;
}

// The row whose driver text the library put into a record, or nullptr.
inline const CardProfile *profile_for_driver_text(const char *text) noexcept {
  if (text == nullptr) return nullptr;
  for (const CardProfile &p : kCardProfiles) {
    if (std::strcmp(p.driver_text, text) == 0) return &p;
  }
  return nullptr;
}

// --------------------------------------------------------------- limits ---

constexpr bool frame_length_allowed(const CardProfile &p, uint32_t frame_length) noexcept {
  for (std::size_t i = 0; i < p.frame_count; ++i) {
    if (p.frame_lengths[i] == frame_length) return true;
  }
  return false;
}

// The link's largest packet, in samples.
constexpr uint16_t max_packet_size(const CardProfile &p, bool high_speed) noexcept {
  return high_speed ? p.max_packet_high_speed : p.max_packet_full_speed;
}

constexpr uint32_t packets_per_second(const CardProfile &p, bool high_speed) noexcept {
  return high_speed ? p.packets_per_second_high_speed : p.packets_per_second_full_speed;
}

// Whether a request lies among the rates the library takes; a NaN lies
// nowhere.
constexpr bool rate_in_range(const CardProfile &p, double frequency) noexcept {
  if (p.rate.divided()) {
    // Written as "inside", so that a NaN, which compares false with
    // everything, is outside.
    return frequency >= p.rate.min_hz && frequency <= p.rate.max_hz;
  }
  for (std::size_t i = 0; i < p.rate.rate_count; ++i) {
    if (p.rate.rates[i] == frequency) return true;
  }
  return false;
}

// The widest limits of all generations together: what a tool can refuse
// before it knows the card.
constexpr double lowest_rate() noexcept {
  double low = kCardProfiles[0].rate.min_hz;
  for (const CardProfile &p : kCardProfiles) low = p.rate.min_hz < low ? p.rate.min_hz : low;
  return low;
}
constexpr double highest_rate() noexcept {
  double high = 0;
  for (const CardProfile &p : kCardProfiles) high = p.rate.max_hz > high ? p.rate.max_hz : high;
  return high;
}
constexpr uint16_t largest_packet() noexcept {
  uint16_t large = 0;
  for (const CardProfile &p : kCardProfiles) {
    large = p.max_packet_high_speed > large ? p.max_packet_high_speed : large;
  }
  return large;
}
constexpr uint32_t largest_buffer() noexcept {
  uint32_t large = 0;
  for (const CardProfile &p : kCardProfiles) large = p.max_buffer > large ? p.max_buffer : large;
  return large;
}

// ----------------------------------------------------------------- rates ---

// The divider of a divided clock the library uses for a request in range;
// 0 for a request outside it (or a generation whose rates are a list).
// This is the library's own rule: whatever asks it gets the same answer.
inline uint32_t clock_divider(const CardProfile &p, double frequency) noexcept {
  if (!p.rate.divided() || !rate_in_range(p, frequency)) return 0;
  const double base = p.rate.base_clock_hz;
  const double quotient = base / frequency;
  // The remainder of the base clock over f with the quotient truncated,
  // exactly. fmod is exact for every pair of doubles; base - f *
  // trunc(quotient) is not: for a fractional f the product can need more
  // than 53 bits, and the rounded quotient can already be the next whole
  // number.
  const double remainder = std::fmod(base, frequency);
  // Half a hertz, not half of f: a divider is rounded down only when the
  // frequency above f is within 0.5 / floor(quotient) Hz of it.
  const double divider = remainder >= 0.5 ? std::ceil(quotient) : std::floor(quotient);
  return static_cast<uint32_t>(divider);
}

// The rate the card samples at for a request the library takes; 0 for one
// it refuses.
inline double achieved_rate(const CardProfile &p, double frequency) noexcept {
  if (!rate_in_range(p, frequency)) return 0;
  if (!p.rate.divided()) return frequency;
  return p.rate.base_clock_hz / clock_divider(p, frequency);
}

// Samples per second the card puts on the link, all channels together, for
// a sampling frequency and the stream flags byte: halved when the card
// keeps every second sample, doubled for frames of two. Generations without
// stream flags stream at their frequency.
constexpr double stream_rate(const CardProfile &p, double frequency,
                             uint8_t stream_flags) noexcept {
  const auto flags = static_cast<uint8_t>(stream_flags & p.stream_flag_bits);
  double rate = frequency;
  if ((flags & kStreamFlagHalfRate) != 0) rate /= 2;
  if ((flags & kStreamFlagTwoChannels) != 0) rate *= 2;
  return rate;
}

// Whether the link carries such a stream: within max_stream_rate, or (where
// that is 0) within the link's packets per second times the packet size.
constexpr bool stream_fits(const CardProfile &p, double stream, uint16_t packet_size,
                           bool high_speed) noexcept {
  if (p.max_stream_rate > 0) return stream <= p.max_stream_rate;
  return stream <= static_cast<double>(packets_per_second(p, high_speed)) * packet_size;
}

// The rate nearest a request that a generation can really sample at, and
// the frequency to send (as SamplingFrequency) so that the card lands on it.
struct NearestRate {
  double requested = 0;  // what was asked
  double send = 0;       // what to put into SamplingFrequency
  double achieved = 0;   // the rate the card samples at once `send` is sent
  double deviation = 0;  // (achieved - requested) / requested
  // The request lies within the generation's rates (from the lowest to the
  // highest). Outside them `achieved` is still the nearest rate, but a
  // caller should refuse rather than move a request that far.
  bool in_range = false;
  uint32_t divider = 0;  // a divided clock's divider; 0 for a list
};

inline NearestRate nearest_rate(const CardProfile &p, double requested) noexcept {
  NearestRate n;
  n.requested = requested;
  n.send = requested;
  if (!std::isfinite(requested) || requested <= 0) return n;
  n.in_range = requested >= p.rate.min_hz && requested <= p.rate.max_hz;
  if (p.rate.divided()) {
    const double base = p.rate.base_clock_hz;
    const double quotient = base / requested;
    double best = 0;
    for (double d : {std::floor(quotient), std::ceil(quotient)}) {
      if (d < p.rate.min_divider) d = p.rate.min_divider;
      if (d > p.rate.max_divider) d = p.rate.max_divider;
      const double rate = base / d;
      if (best == 0 || std::fabs(rate - requested) < std::fabs(n.achieved - requested)) {
        best = d;
        n.achieved = rate;
      }
    }
    n.divider = static_cast<uint32_t>(best);
    // Sent as base / d itself: the library's rule gives back d for it (its
    // remainder is either exactly 0 or within rounding of a whole f).
  } else {
    for (std::size_t i = 0; i < p.rate.rate_count; ++i) {
      const double rate = p.rate.rates[i];
      if (i == 0 || std::fabs(rate - requested) < std::fabs(n.achieved - requested)) {
        n.achieved = rate;
      }
    }
  }
  // Outside the rates the request goes as it is, for the library to refuse.
  if (n.in_range) n.send = n.achieved;
  n.deviation = (n.achieved - requested) / requested;
  return n;
}

}  // namespace kvqusb

#endif  // KVQUSB_PROFILE_HPP
