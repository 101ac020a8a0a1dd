// kvqusb_calibration.hpp: samples in a unit (volts, amperes...) rather than
// in the card's codes.
//
// The card's input range is not something the library knows: the user says
// it, per channel, as value = code × scale + offset, with one unit for the
// channels (empty: no calibration, the values are the codes). It can be kept
// in the card's 32-byte EEPROM user area, in the self-describing layout
// below, but only when asked to; an area that holds anything else is never
// read as a calibration and never overwritten unless asked to.
//
// The EEPROM layout (32 bytes, little-endian):
//
//   bytes  0-1   'K' 'C'                          marks a calibration
//   byte   2     layout 1 in the high nibble, the channel count n (1 to 4)
//                in the low nibble
//   bytes  3-5   the unit, up to 3 bytes of UTF-8 ("V", "mV", "uA", "°C"),
//                padded with zeros
//   bytes  6-29  the channels. n of 1 to 3: per channel scale and offset as
//                float32 (8 bytes each, about 7 significant digits). n = 4:
//                per channel the scale as float32 and the offset as float16
//                (6 bytes each; the offset to about 3 significant digits).
//                Unused bytes are zero.
//   bytes 30-31  CRC-16/CCITT (polynomial 0x1021, initial 0xFFFF) of bytes
//                0 to 29
//
// Header-only, C++20; needs nothing of the library but the EEPROM area's
// size.
#ifndef KVQUSB_CALIBRATION_HPP
#define KVQUSB_CALIBRATION_HPP

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kvqusb {

struct ChannelCalibration {
  double scale = 1;
  double offset = 0;
  friend bool operator==(const ChannelCalibration &, const ChannelCalibration &) = default;
};

struct Calibration {
  std::string unit;                          // "" when the values are codes
  std::vector<ChannelCalibration> channels;  // one per channel of a frame

  // No unit: the values are the card's codes.
  bool empty() const noexcept { return unit.empty(); }
  // The calibration of channel `channel`: its own, else the last one given
  // (one given for all), else codes.
  ChannelCalibration channel(std::size_t channel) const noexcept {
    if (channels.empty()) return {};
    return channels[channel < channels.size() ? channel : channels.size() - 1];
  }
  double value(std::size_t channel, int16_t code) const noexcept {
    const ChannelCalibration c = this->channel(channel);
    return code * c.scale + c.offset;
  }
  // Interleaved samples (frames of `frame_length`) in the unit, into `out`
  // (as many as fit).
  void values(std::span<const int16_t> samples, std::size_t frame_length,
              std::span<double> out) const noexcept {
    const std::size_t n = samples.size() < out.size() ? samples.size() : out.size();
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = value(frame_length == 0 ? 0 : i % frame_length, samples[i]);
    }
  }
  friend bool operator==(const Calibration &, const Calibration &) = default;
};

inline constexpr std::size_t kCalibrationAreaBytes = 32;
using CalibrationArea = std::array<uint8_t, kCalibrationAreaBytes>;

namespace detail {

inline uint16_t crc16_ccitt(const uint8_t *bytes, std::size_t size) noexcept {
  uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

inline void put32(uint8_t *at, float value) noexcept {
  const auto bits = std::bit_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(bits >> (8 * i));
}
inline float get32(const uint8_t *at) noexcept {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= uint32_t{at[i]} << (8 * i);
  return std::bit_cast<float>(bits);
}

// IEEE half precision, rounded to nearest; values beyond its range become
// infinite (and are refused by the caller).
inline uint16_t half_from(double value) noexcept {
  const auto bits = std::bit_cast<uint32_t>(static_cast<float>(value));
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  uint32_t mantissa = bits & 0x7FFFFF;
  if (((bits >> 23) & 0xFF) == 0xFF) return static_cast<uint16_t>(sign | 0x7C00 | (mantissa ? 0x200 : 0));
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7C00);
  if (exponent <= 0) {
    if (exponent < -10) return sign;
    mantissa |= 0x800000;
    const int shift = 14 - exponent;
    uint32_t half = mantissa >> shift;
    if ((mantissa >> (shift - 1)) & 1) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
  if (mantissa & 0x1000) ++half;  // may carry into the exponent, as it should
  return static_cast<uint16_t>(sign | half);
}
inline double half_to(uint16_t half) noexcept {
  const int exponent = (half >> 10) & 0x1F;
  const int mantissa = half & 0x3FF;
  double value;
  if (exponent == 0) {
    value = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    value = mantissa ? NAN : INFINITY;
  } else {
    value = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (half & 0x8000) ? -value : value;
}

inline bool unit_text_ok(const std::string &unit) noexcept {
  for (char ch : unit) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace detail

// The calibration an EEPROM area holds, or nullopt when it holds anything
// else (no mark, another layout, a bad checksum, values that are no
// calibration).
inline std::optional<Calibration> calibration_from_area(const CalibrationArea &area) {
  if (area[0] != 'K' || area[1] != 'C' || (area[2] >> 4) != 1) return std::nullopt;
  const std::size_t n = area[2] & 0x0F;
  if (n < 1 || n > 4) return std::nullopt;
  const uint16_t crc = static_cast<uint16_t>(area[30] | (area[31] << 8));
  if (detail::crc16_ccitt(area.data(), 30) != crc) return std::nullopt;
  Calibration c;
  std::size_t unit_length = 0;
  while (unit_length < 3 && area[3 + unit_length] != 0) ++unit_length;
  c.unit.assign(reinterpret_cast<const char *>(area.data() + 3), unit_length);
  if (c.unit.empty() || !detail::unit_text_ok(c.unit)) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    ChannelCalibration ch;
    if (n < 4) {
      ch.scale = detail::get32(area.data() + 6 + 8 * i);
      ch.offset = detail::get32(area.data() + 10 + 8 * i);
    } else {
      ch.scale = detail::get32(area.data() + 6 + 6 * i);
      ch.offset = detail::half_to(static_cast<uint16_t>(area[10 + 6 * i] | (area[11 + 6 * i] << 8)));
    }
    if (!std::isfinite(ch.scale) || ch.scale == 0 || !std::isfinite(ch.offset)) return std::nullopt;
    c.channels.push_back(ch);
  }
  return c;
}

// The EEPROM area for a calibration, or nullopt with *why when it does not
// fit (no unit, a unit over 3 bytes, no channel or more than 4, a scale of
// 0, a value float32 (or, for 4 channels, an offset float16) cannot hold).
// What fits is rounded to float32 (float16): read back, it is close, not
// equal.
inline std::optional<CalibrationArea> area_from_calibration(const Calibration &c, std::string *why) {
  auto refuse = [why](const char *text) -> std::optional<CalibrationArea> {
    if (why != nullptr) *why = text;
    return std::nullopt;
  };
  if (c.unit.empty() || c.unit.size() > 3 || !detail::unit_text_ok(c.unit)) {
    return refuse("the unit must be 1 to 3 bytes of text (V, mV, uA, °C)");
  }
  const std::size_t n = c.channels.size();
  if (n < 1 || n > 4) return refuse("the EEPROM holds a calibration of 1 to 4 channels");
  CalibrationArea area{};
  area[0] = 'K';
  area[1] = 'C';
  area[2] = static_cast<uint8_t>(0x10 | n);
  std::memcpy(area.data() + 3, c.unit.data(), c.unit.size());
  for (std::size_t i = 0; i < n; ++i) {
    const ChannelCalibration &ch = c.channels[i];
    const auto scale = static_cast<float>(ch.scale);
    if (!std::isfinite(scale) || scale == 0) return refuse("a scale must be finite and not 0");
    if (n < 4) {
      const auto offset = static_cast<float>(ch.offset);
      if (!std::isfinite(offset)) return refuse("an offset must be finite");
      detail::put32(area.data() + 6 + 8 * i, scale);
      detail::put32(area.data() + 10 + 8 * i, offset);
    } else {
      const uint16_t offset = detail::half_from(ch.offset);
      if ((offset & 0x7C00) == 0x7C00) {
        return refuse("with 4 channels an offset is kept as float16: at most 65504 in size");
      }
      detail::put32(area.data() + 6 + 6 * i, scale);
      area[10 + 6 * i] = static_cast<uint8_t>(offset);
      area[11 + 6 * i] = static_cast<uint8_t>(offset >> 8);
    }
  }
  const uint16_t crc = detail::crc16_ccitt(area.data(), 30);
  area[30] = static_cast<uint8_t>(crc);
  area[31] = static_cast<uint8_t>(crc >> 8);
  return area;
}

// An area as a card leaves it unwritten (all 0xFF) or cleared (all 0): free
// for a calibration.
inline bool area_is_blank(const CalibrationArea &area) noexcept {
  bool ff = true, zero = true;
  for (uint8_t b : area) {
    ff = ff && b == 0xFF;
    zero = zero && b == 0;
  }
  return ff || zero;
}

}  // namespace kvqusb

#endif  // KVQUSB_CALIBRATION_HPP
