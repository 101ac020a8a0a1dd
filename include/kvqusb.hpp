// kvqusb.hpp: the KVQ USB A/D card from modern C++.
//
// A header-only layer over the C interface of kvqusb.h (which stays the one
// binary interface): result codes as std::error_code, the card and its
// record owned by a move-only Card, a running acquisition that stops itself
// when it goes out of scope, and sample buffers that free themselves.
//
// Every call comes in two forms, as in std::filesystem: one that takes a
// std::error_code& and never throws, and one that throws kvqusb::Error
// (a std::system_error) instead. Success clears the error_code (test it
// with `if (ec)`; a cleared code is not equal to errc::ok, whose category is
// the library's). The library is called from one thread at
// a time; so are these classes.
//
//   kvqusb::Card card = kvqusb::Card::open();
//   kvqusb::Parameters p = card.configure({.sampling_frequency = 44100});
//   kvqusb::SampleBuffer buffer(p);
//   kvqusb::Acquisition run(card);
//   if (run.next(buffer) == kvqusb::Fetch::filled) use(buffer.samples());
//   kvqusb::Counters counters = run.stop();
#ifndef KVQUSB_HPP
#define KVQUSB_HPP

#if !defined(__cplusplus) || \
    (__cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L))
#error "kvqusb.hpp needs C++20: compile with -std=c++20, or link the CMake target kvqusb::kvqusb (it carries cxx_std_20); from C, include kvqusb.h"
#else

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "kvqusb.h"
#include "kvqusb_calibration.hpp"
#include "kvqusb_profile.hpp"

namespace kvqusb {

// ---------------------------------------------------------------- errors ---

// The library's result codes. A card's status byte reaches the caller
// unchanged, so an error_code of this category may also hold a value from
// 20 to 255 that has no enumerator.
enum class errc : int32_t {
  ok = ResOk,
  not_connected = ResNotConnected,
  other_process = ResOtherProcess,
  unknown_code = ResUnknownCode,
  driver_fatal = ResDriverFatal,
  transfer_started = ResTransferStarted,
  card_removed = ResCardRemoved,
  transfer_not_started = ResTransferNotStarted,
  bad_parameter = ResBadParameter,
  card_removed_alt = ResCardRemovedAlt,
  bad_command = ResBadCommand,
  io_error = ResIoError,
  buffer_overwritten = ResBufferOverwritten,
  bad_frequency = ResBadFrequency,
  bad_frame_length = ResBadFrameLength,
  bad_packet_size = ResBadPacketSize,
  bad_buffer_length = ResBadBufferLength,
  buffer_not_ready = ResBufferNotReady,
  parameters_changed = ResParametersChanged,
  stream_too_big = ResStreamTooBig,
  // Not the library's: the loaded library is older than the call (it lacks
  // the exports that list and choose cards).
  needs_newer_library = 256,
};

// The name the C interface gives a code ("ResBadFrequency"), or nullptr for
// a value without one (a card status byte above 19, a negative value).
inline const char *result_name(int code) noexcept {
  static constexpr const char *kNames[] = {
      "ResOk",           "ResNotConnected",      "ResOtherProcess",   "ResUnknownCode",
      "ResDriverFatal",  "ResTransferStarted",   "ResCardRemoved",    "ResTransferNotStarted",
      "ResBadParameter", "ResCardRemovedAlt",    "ResBadCommand",     "ResIoError",
      "ResBufferOverwritten", "ResBadFrequency", "ResBadFrameLength", "ResBadPacketSize",
      "ResBadBufferLength",   "ResBufferNotReady", "ResParametersChanged", "ResStreamTooBig"};
  constexpr int kCount = static_cast<int>(std::size(kNames));
  return code >= 0 && code < kCount ? kNames[code] : nullptr;
}

namespace detail {

class Category final : public std::error_category {
 public:
  const char *name() const noexcept override { return "kvqusb"; }
  // The library's own message; every value has one ("Unknown error code!"
  // for those outside its table).
  std::string message(int code) const override {
    if (code == static_cast<int>(errc::needs_newer_library)) {
      return "choosing a card needs a newer kvqusb library (this one lacks KVQUSB_ListCards "
             "and KVQUSB_ChooseCard)";
    }
    return KVQUSB_GetErrMessage(code);
  }
};

}  // namespace detail

// The category of the library's result codes and the card's status bytes.
inline const std::error_category &category() noexcept {
  static const detail::Category instance{};
  return instance;
}

inline std::error_code make_error_code(errc code) noexcept {
  return {static_cast<int>(code), category()};
}

// Any value a call returned, 0 (success) included.
inline std::error_code to_error_code(ResultCode code) noexcept {
  return {static_cast<int>(code), category()};
}

namespace detail {

// The exports beyond the eighteen, found at run time in the library this
// program uses: null when that library is older than them, so that a program
// built with this header still runs on it. ELF: weak references, which the
// dynamic loader leaves null when the library lacks the name; Windows: the
// loaded DLL's table.
struct NewerExports {
  decltype(&KVQUSB_ListCards) list_cards = nullptr;
  decltype(&KVQUSB_ChooseCard) choose_card = nullptr;
  decltype(&KVQUSB_ChooseCardBySerial) choose_card_by_serial = nullptr;
  decltype(&KVQUSB_GetOtherProcess) get_other_process = nullptr;
};

#if defined(_WIN32)
template <typename F>
void windows_export(HMODULE module, const char *name, F *out) noexcept {
  FARPROC proc = module != nullptr ? GetProcAddress(module, name) : nullptr;
  static_assert(sizeof proc == sizeof *out);
  std::memcpy(out, &proc, sizeof proc);
}
inline NewerExports newer_exports() noexcept {
  HMODULE module = GetModuleHandleA("KVQUSBLib.dll");
  NewerExports found;
  windows_export(module, "KVQUSB_ListCards", &found.list_cards);
  windows_export(module, "KVQUSB_ChooseCard", &found.choose_card);
  windows_export(module, "KVQUSB_ChooseCardBySerial", &found.choose_card_by_serial);
  windows_export(module, "KVQUSB_GetOtherProcess", &found.get_other_process);
  return found;
}
#else
#pragma weak KVQUSB_ListCards
#pragma weak KVQUSB_ChooseCard
#pragma weak KVQUSB_ChooseCardBySerial
#pragma weak KVQUSB_GetOtherProcess
inline NewerExports newer_exports() noexcept {
  return {&KVQUSB_ListCards, &KVQUSB_ChooseCard, &KVQUSB_ChooseCardBySerial,
          &KVQUSB_GetOtherProcess};
}
#endif

}  // namespace detail

// The process that holds the machine-wide marker (the one that makes the
// library answer errc::other_process), as the library tells it.
struct ProcessInfo {
  uint32_t pid = 0;     // 0: it can't be told which process
  std::string program;  // its program name, "" when unknown
  std::string text;     // "process 1234 (python3)" or "an unknown process"
};

// Who holds the library; nullopt when the library is older than the call.
inline std::optional<ProcessInfo> other_process() {
  auto get = detail::newer_exports().get_other_process;
  if (get == nullptr) return std::nullopt;
  KvqProcessInfo raw{};
  if (get(&raw) != ResOk) return std::nullopt;
  raw.Program[sizeof raw.Program - 1] = '\0';
  raw.Text[sizeof raw.Text - 1] = '\0';
  return ProcessInfo{raw.Pid, raw.Program, raw.Text};
}

// For errc::other_process, which process holds the library ("process 1234
// (python3) has the library loaded"); empty for any other code, and on a
// library older than the call.
inline std::string other_process_detail(const std::error_code &code) {
  if (&code.category() != &category() || code.value() != ResOtherProcess) return {};
  try {
    if (std::optional<ProcessInfo> holder = other_process()) {
      return holder->text + " has the library loaded";
    }
  } catch (...) {
  }
  return {};
}

// "<message> (code N)", for errc::other_process followed by the process
// that holds the library: what the tool prints after "kvqusb: ".
inline std::string describe(const std::error_code &code) {
  std::string text = code.message() + " (code " + std::to_string(code.value()) + ")";
  if (std::string holder = other_process_detail(code); !holder.empty()) text += ": " + holder;
  return text;
}

// What the throwing forms throw. what() is the library's message and, for
// a parameter the card refused, what the card takes ("Bad sampling
// frequency! A V2.x card samples at 6, 12 or 24 MHz, not 44100 Hz (the
// nearest is 6000000 Hz)"); the code is code().value(), so a handler reads
// naturally as
//   std::cerr << "kvqusb: " << e.what() << " (code " << e.code().value() << ")\n";
class Error : public std::system_error {
 public:
  // For errc::other_process the detail names the process that holds the
  // library, where the library can tell.
  explicit Error(std::error_code code) : Error(code, other_process_detail(code)) {}
  Error(std::error_code code, std::string detail)
      : std::system_error(code, "kvqusb"), detail_(std::move(detail)), text_(code.message()) {
    if (!detail_.empty()) text_ += " " + capitalized(detail_);
  }
  const char *what() const noexcept override { return text_.c_str(); }
  // What the card takes, for a refused parameter; empty otherwise.
  const std::string &detail() const noexcept { return detail_; }

 private:
  static std::string capitalized(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
    return text;
  }
  std::string detail_;
  std::string text_;
};

namespace detail {

inline void throw_if(const std::error_code &code) {
  if (code) throw Error(code);
}

// The throwing form of a call: runs its error_code form, throws its error.
template <typename F>
auto or_throw(F &&f) {
  std::error_code ec;
  if constexpr (std::is_void_v<decltype(f(ec))>) {
    f(ec);
    throw_if(ec);
  } else {
    auto result = f(ec);
    throw_if(ec);
    return result;
  }
}

// Sets `ec` from a result code: cleared on success, as the standard
// library's calls leave it. True on success.
inline bool succeeded(ResultCode result, std::error_code &ec) noexcept {
  if (result == ResOk) {
    ec.clear();
    return true;
  }
  ec = to_error_code(result);
  return false;
}

}  // namespace detail

}  // namespace kvqusb

namespace std {
template <>
struct is_error_code_enum<kvqusb::errc> : true_type {};
}  // namespace std

namespace kvqusb {

// ------------------------------------------------------------- the card ---

// Generation, the stream flag bits, the driver texts and each generation's
// limits and rate rules are the card profiles' (kvqusb_profile.hpp).

// A version of four parts, the most significant first, each 0 to 255.
struct Version {
  std::array<uint8_t, 4> parts{};

  // One byte per part, the first part in the top byte.
  static constexpr Version from_packed(uint32_t packed) noexcept {
    return {{static_cast<uint8_t>(packed >> 24), static_cast<uint8_t>(packed >> 16),
             static_cast<uint8_t>(packed >> 8), static_cast<uint8_t>(packed)}};
  }
  constexpr uint32_t packed() const noexcept {
    return uint32_t{parts[0]} << 24 | uint32_t{parts[1]} << 16 | uint32_t{parts[2]} << 8 |
           uint32_t{parts[3]};
  }
  // "a.b.c.d", or only the first `count` parts ("1.0" for a firmware).
  std::string to_string(std::size_t count = 4) const {
    std::string text;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
      if (i > 0) text += '.';
      text += std::to_string(parts[i]);
    }
    return text;
  }
  friend constexpr bool operator==(const Version &, const Version &) = default;
  friend constexpr auto operator<=>(const Version &, const Version &) = default;
};

// The version of a library file (ZEV_GetFVersion): all four parts 0 when
// the file has none.
inline Version file_version(const char *file_name) noexcept {
  return Version::from_packed(file_name == nullptr ? 0 : ZEV_GetFVersion(file_name));
}

using EepromArea = std::array<uint8_t, sizeof(CardRecord::EepromArea)>;

// Windows-1252 text to UTF-8; the five bytes the code page leaves undefined
// become U+FFFD. A null pointer gives an empty text.
inline std::string utf8_from_cp1252(const char *text) {
  static constexpr char32_t kReplacement = 0xFFFD;
  // Code points of the bytes 0x80 to 0x9F; the rest of the upper half is
  // Latin-1, whose code points equal the byte.
  static constexpr char32_t kUpperControls[32] = {
      0x20AC,       kReplacement, 0x201A, 0x0192, 0x201E, 0x2026,       0x2020, 0x2021,
      0x02C6,       0x2030,       0x0160, 0x2039, 0x0152, kReplacement, 0x017D, kReplacement,
      kReplacement, 0x2018,       0x2019, 0x201C, 0x201D, 0x2022,       0x2013, 0x2014,
      0x02DC,       0x2122,       0x0161, 0x203A, 0x0153, kReplacement, 0x017E, 0x0178};
  std::string out;
  if (text == nullptr) return out;
  for (const char *p = text; *p != '\0'; ++p) {
    const auto byte = static_cast<uint8_t>(*p);
    const char32_t cp = byte >= 0x80 && byte <= 0x9F ? kUpperControls[byte - 0x80] : byte;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// The generation of the card a record was filled for: the library names it
// by the driver text it puts into the record.
inline Generation generation_of(const CardRecord &record) noexcept {
  const CardProfile *profile = profile_for_driver_text(record.DriverName);
  return profile != nullptr ? profile->generation : Generation::unknown;
}

// The profile of the card a record was filled for, or nullptr.
inline const CardProfile *profile_of(const CardRecord &record) noexcept {
  return profile_for_driver_text(record.DriverName);
}

// The card's link indicator: the whole word on the first generation, its
// low byte on the second.
inline bool high_speed_of(const CardRecord &record) noexcept {
  const CardProfile *profile = profile_of(record);
  return profile != nullptr && profile->link_speed_low_byte ? record.Link.V2.HighSpeed != 0
                                                            : record.Link.HighSpeed != 0;
}

// What the card reports about itself.
struct Info {
  std::string driver;  // the driver text, in UTF-8
  Generation generation = Generation::unknown;
  Version library_version;   // the library's own file version
  uint32_t driver_info = 0;  // the driver's first information word
  Version firmware_version;  // major and minor; the other two parts are 0
  bool high_speed = false;
  uint16_t max_packet_size = 0;  // samples
  uint32_t serial_number = 0;
  EepromArea eeprom{};
};

// What the card will really do once configured.
struct Parameters {
  Generation generation = Generation::unknown;
  double sampling_frequency = 0;  // requested, Hz
  double actual_frequency = 0;    // what the card samples at, Hz
  uint16_t frame_length = 0;      // samples per frame: the channels
  uint16_t packet_size = 0;       // samples per USB packet
  uint32_t buffer_length = 0;     // samples per buffer
  double buffer_rate = 0;         // buffers per second
  uint8_t stream_flags = 0;       // second generation
  uint8_t stream_option1 = 0;     // second generation
  uint8_t stream_option2 = 0;     // second generation
  // The rate the configure asked for (in the sense of sampling_frequency:
  // a channel rate asked is converted), 0 when it named none. The record's
  // sampling_frequency is what was sent for it: the frequency that makes
  // the card land on its rate nearest the request.
  double requested_rate = 0;

  // (actual - requested) / requested: how far the card's rate is from the
  // one asked for (0 when none was asked). Above kRateDeviationWarning
  // (0.01 %) it is worth a warning.
  double rate_deviation() const noexcept {
    return requested_rate > 0 ? (actual_frequency - requested_rate) / requested_rate : 0.0;
  }
  bool rate_deviates() const noexcept {
    return std::fabs(rate_deviation()) > kRateDeviationWarning;
  }

  // The card's generation's profile, or nullptr.
  const CardProfile *profile() const noexcept { return profile_for(generation); }

  // Samples per second the card really streams, all channels together:
  // the achieved frequency, on the second generation halved by the
  // half-rate flag and doubled for a frame of two (kvqusb::stream_rate).
  double stream_rate() const noexcept {
    const CardProfile *p = profile();
    return p == nullptr ? actual_frequency : kvqusb::stream_rate(*p, actual_frequency, stream_flags);
  }
  // Samples per second of each channel.
  double channel_rate() const noexcept {
    return frame_length == 0 ? 0.0 : stream_rate() / frame_length;
  }
  // The divider of a divided clock (the first generation's 10 MHz; 0 on
  // the second).
  uint32_t clock_divider() const noexcept {
    const CardProfile *p = profile();
    if (p == nullptr || !p->rate.divided() || !(actual_frequency > 0)) return 0;
    return static_cast<uint32_t>(std::lround(p->rate.base_clock_hz / actual_frequency));
  }
};

// The parameter fields of a record.
inline Parameters parameters_of(const CardRecord &record) noexcept {
  Parameters p;
  p.generation = generation_of(record);
  p.sampling_frequency = record.SamplingFrequency;
  p.actual_frequency = record.ActualFrequency;
  p.frame_length = record.FrameLength;
  p.packet_size = record.PacketSize;
  p.buffer_length = record.BufferLength;
  p.buffer_rate = record.BufferRate;
  if (p.generation == Generation::v2) {
    p.stream_flags = record.Link.V2.StreamFlags;
    p.stream_option1 = record.Link.V2.StreamOption1;
    p.stream_option2 = record.Link.V2.StreamOption2;
  }
  return p;
}

// A parameter set to configure: the card's optimal set, with the fields
// given here replaced. A first-generation card derives its optimal set from
// the frequency and the frame length; what the request leaves out is taken
// from the last configuration (a frame of 1 the first time), and without
// any frequency the card answers errc::bad_frequency.
//
// The rate: the card samples at the achievable rate nearest the one asked
// for (sampling_frequency, all channels together as the library counts
// them; or channel_rate, per channel), and what it sends the library is the
// frequency that lands the card's divider there. A rate outside the card's
// range goes as asked, for the card to refuse (errc::bad_frequency). Where
// the card's rates are a short list (V2.x), a request further than 0.01 %
// from each is refused too, rather than moved megahertz away. exact_rate
// refuses any rate that deviates more than 0.01 %.
struct Request {
  std::optional<double> sampling_frequency = std::nullopt;  // Hz
  std::optional<uint16_t> frame_length = std::nullopt;      // channels
  std::optional<uint16_t> packet_size = std::nullopt;       // samples
  std::optional<uint32_t> buffer_length = std::nullopt;     // samples
  std::optional<uint8_t> stream_flags = std::nullopt;       // second generation only
  std::optional<uint8_t> stream_option1 = std::nullopt;     // second generation only
  std::optional<uint8_t> stream_option2 = std::nullopt;     // second generation only
  std::optional<double> channel_rate = std::nullopt;  // Hz per channel; not with sampling_frequency
  bool exact_rate = false;  // refuse a rate more than 0.01 % from the card's nearest
};

namespace detail {

// A number as people read it: whole numbers in full ("600000"), others in
// the shortest text that gives the double back ("333333.3333333333").
inline std::string number(double value) {
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<int64_t>(value));
  }
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : std::string("?");
}

inline std::string number(uint64_t value) { return std::to_string(value); }

// A relative deviation as a signed percentage of three significant digits
// ("+0.16 %", "-3.23 %", "+0.0001 %").
inline std::string percent(double relative) {
  if (relative == 0) return "0 %";
  char text[32];
  const int written = std::snprintf(text, sizeof text, "%+.3g %%", relative * 100);
  return written > 0 ? std::string(text) : std::string("?");
}

}  // namespace detail

// For a parameter set the card refused (codes 13 to 16 and 19 of
// configure), what the card's generation takes, from its profile, in one
// sentence that starts in lower case ("a V2.x card samples at 6, 12 or 24
// MHz, not 44100 Hz (the nearest is 6000000 Hz)"); empty for any other code
// or a record of no known card. `record` is the record as the refused
// configure left it.
inline std::string refusal_detail(const std::error_code &ec, const CardRecord &record) {
  const CardProfile *profile = profile_of(record);
  if (ec.category() != category() || profile == nullptr) return {};
  const CardProfile &pr = *profile;
  const Parameters p = parameters_of(record);
  const std::string card = std::string("a ") + pr.name + " card";
  const std::string packet = detail::number(uint64_t{p.packet_size});
  switch (static_cast<errc>(ec.value())) {
    case errc::bad_frequency: {
      std::string takes = card + " samples at " + pr.rates_text;
      if (pr.rate.divided()) {
        takes += " (its " + detail::number(pr.rate.base_clock_hz / 1e6) + " MHz clock divided by " +
                 detail::number(uint64_t{pr.rate.min_divider}) + " to " +
                 detail::number(uint64_t{pr.rate.max_divider}) + ")";
      }
      takes += ", not " + detail::number(p.sampling_frequency) + " Hz";
      const NearestRate nearest = nearest_rate(pr, p.sampling_frequency);
      if (nearest.achieved > 0) takes += " (the nearest is " + detail::number(nearest.achieved) + " Hz)";
      return takes;
    }
    case errc::bad_frame_length: {
      std::string frames;
      for (std::size_t i = 0; i < pr.frame_count; ++i) {
        frames += (i == 0 ? "" : i + 1 == pr.frame_count ? " or " : ", ") +
                  detail::number(uint64_t{pr.frame_lengths[i]});
      }
      return card + " takes frames of " + frames + " samples, not " +
             detail::number(uint64_t{p.frame_length});
    }
    case errc::bad_packet_size: {
      if (pr.packet_is_link_max) {
        return card + " sends packets of the link's largest size, " +
               detail::number(uint64_t{record.MaxPacketSize}) + " samples, not " + packet;
      }
      const bool high_speed = high_speed_of(record);
      const double per_second = packets_per_second(pr, high_speed);
      const uint64_t frame = p.frame_length == 0 ? 1 : p.frame_length;
      auto least = static_cast<uint64_t>(std::ceil(p.actual_frequency / per_second));
      least = (least + frame - 1) / frame * frame;
      return card + " takes packets of 1 to " + detail::number(uint64_t{record.MaxPacketSize}) +
             " samples, a multiple of the frame length (" + detail::number(frame) +
             "), and for " + detail::number(p.actual_frequency) + " Hz on a " +
             (high_speed ? "high" : "full") + "-speed link (at most " +
             detail::number(per_second) + " packets a second) at least " +
             detail::number(least) + "; not " + packet;
    }
    case errc::bad_buffer_length:
      return card + " takes buffers of " + detail::number(uint64_t{pr.min_buffer}) + " to " +
             detail::number(uint64_t{pr.max_buffer}) + " samples that hold whole packets (of " +
             packet + " samples), not " + detail::number(uint64_t{p.buffer_length});
    case errc::stream_too_big:
      // The record's rate, not the achieved one: the refusal comes before
      // the library writes it.
      return card + " streams at most " + detail::number(pr.max_stream_rate) + " samples/s, and " +
             detail::number(p.sampling_frequency) + " Hz with a frame of " +
             detail::number(uint64_t{p.frame_length}) + " would stream " +
             detail::number(stream_rate(pr, p.sampling_frequency, p.stream_flags));
    default:
      return {};
  }
}

// One register read: the reply byte, word and byte.
struct RegisterReply {
  uint8_t reply = 0;
  uint16_t word = 0;
  uint8_t byte = 0;
};


// -------------------------------------------------------- several cards ---

// What a listed card's state says (KvqCardEntry::State).
enum class CardState : uint8_t {
  usable = KvqCardUsable,                // it answered: its link, serial, firmware
  no_access = KvqCardNoAccess,           // this user may not open it
  busy = KvqCardBusy,                    // another program holds its interface
  open_here = KvqCardOpenHere,           // this process has it open
  no_answer = KvqCardNoAnswer,           // it opened but did not answer
  other_process = KvqCardOtherProcess,   // another process has the library loaded
};

// One card present, as the library lists it.
struct CardEntry {
  std::string path;  // the device path: what Choice::device takes
  Generation generation = Generation::unknown;
  CardState state = CardState::usable;
  bool high_speed = false;         // usable cards
  uint32_t serial_number = 0;      // usable cards
  Version firmware_version;        // usable cards: major and minor
  uint32_t holder_pid = 0;         // busy, other_process: that process, 0 when unknown
  std::string why;                 // "" for a usable card; else why not, with the fix

  bool usable() const noexcept { return state == CardState::usable; }
};

// Every card present (and the simulated card when it is on), in the order
// the library's search meets them. errc::needs_newer_library on a library
// without the call.
inline std::vector<CardEntry> list_cards(std::error_code &ec) {
  std::vector<CardEntry> cards;
  auto list = detail::newer_exports().list_cards;
  if (list == nullptr) {
    ec = make_error_code(errc::needs_newer_library);
    return cards;
  }
  std::vector<KvqCardEntry> raw(4);
  uint32_t count = 0;
  // The count may grow between two calls (a card plugged in): ask again
  // until the room held every card.
  for (;;) {
    if (!detail::succeeded(list(raw.data(), static_cast<uint32_t>(raw.size()), &count), ec)) {
      return cards;
    }
    if (count <= raw.size()) break;
    raw.resize(count);
  }
  for (uint32_t i = 0; i < count; ++i) {
    KvqCardEntry &entry = raw[i];
    entry.Path[sizeof entry.Path - 1] = '\0';
    entry.Why[sizeof entry.Why - 1] = '\0';
    CardEntry card;
    card.path = entry.Path;
    card.generation = entry.Generation == 2 ? Generation::v2 : Generation::v1;
    card.state = static_cast<CardState>(entry.State);
    card.high_speed = entry.HighSpeed != 0;
    card.serial_number = entry.SerialNumber;
    card.firmware_version = Version::from_packed(entry.FirmwareVersion);
    card.holder_pid = entry.HolderPid;
    card.why = entry.Why;
    cards.push_back(std::move(card));
  }
  return cards;
}
inline std::vector<CardEntry> list_cards() {
  return detail::or_throw([](std::error_code &ec) { return list_cards(ec); });
}

// Which card the library locates: the one at a device path, the one with a
// serial number, or (neither given) the library's own search, a V1.x card
// before a V2.x card.
struct Choice {
  std::string device;              // a path as list_cards() gives it
  std::optional<uint32_t> serial;  // the card's serial number
  bool any() const noexcept { return device.empty() && !serial; }
};

// Makes `choice` the library's choice for every later locating of the card
// (KVQUSB_ChooseCard, KVQUSB_ChooseCardBySerial): errc::not_connected when
// the card is not there now (the choice stays), errc::bad_parameter for both
// a device and a serial, or a path that names no card; errc::
// needs_newer_library on an older library (whose search is then left as it
// is: only an empty choice succeeds there).
inline void choose(const Choice &choice, std::error_code &ec) {
  if (!choice.device.empty() && choice.serial) {
    ec = make_error_code(errc::bad_parameter);
    return;
  }
  if (choice.serial) {
    auto by_serial = detail::newer_exports().choose_card_by_serial;
    if (by_serial == nullptr) {
      ec = make_error_code(errc::needs_newer_library);
      return;
    }
    detail::succeeded(by_serial(*choice.serial), ec);
    return;
  }
  auto by_path = detail::newer_exports().choose_card;
  if (by_path == nullptr) {
    if (choice.any()) {
      ec.clear();  // an older library has no choice to undo
    } else {
      ec = make_error_code(errc::needs_newer_library);
    }
    return;
  }
  detail::succeeded(by_path(choice.any() ? nullptr : choice.device.c_str()), ec);
}
inline void choose(const Choice &choice) {
  detail::or_throw([&](std::error_code &ec) { choose(choice, ec); });
}

// The card, located, with the record the library fills. Move-only; a
// moved-from (or never opened) Card answers every call with
// errc::not_connected and touches nothing.
class Card {
 public:
  Card() noexcept = default;
  Card(Card &&) noexcept = default;
  Card &operator=(Card &&) noexcept = default;
  Card(const Card &) = delete;
  Card &operator=(const Card &) = delete;
  ~Card() = default;

  // Locates the card (KVQUSB_InitCard) and reads its identity. On failure
  // the Card is empty and `ec` says why.
  static Card open(std::error_code &ec) noexcept {
    Card card;
    card.record_.reset(new (std::nothrow) CardRecord{});
    if (!card.record_) {
      ec = std::make_error_code(std::errc::not_enough_memory);
      return card;
    }
    if (!detail::succeeded(KVQUSB_InitCard(card.record_.get()), ec)) card.record_.reset();
    return card;
  }
  static Card open() {
    std::error_code ec;
    Card card = open(ec);
    detail::throw_if(ec);
    return card;
  }
  // Makes `choice` the library's choice (kvqusb::choose), then locates that
  // card. An empty Choice goes back to the library's own search; open()
  // without one keeps whatever was chosen last.
  static Card open(const Choice &choice, std::error_code &ec) noexcept {
    try {
      choose(choice, ec);
    } catch (...) {
      ec = std::make_error_code(std::errc::not_enough_memory);
    }
    if (ec) return Card();
    return open(ec);
  }
  static Card open(const Choice &choice) {
    std::error_code ec;
    Card card = open(choice, ec);
    detail::throw_if(ec);
    return card;
  }

  // Locates the card afresh and rereads its identity into this Card's
  // record (the serial number, for one, is read only this way).
  void reopen(std::error_code &ec) noexcept {
    if (!usable(ec)) return;
    detail::succeeded(KVQUSB_InitCard(record_.get()), ec);
  }
  void reopen() { detail::or_throw([this](std::error_code &ec) { reopen(ec); }); }

  explicit operator bool() const noexcept { return record_ != nullptr; }
  // The record as the library last filled it; an all-zero one for a Card
  // that holds none.
  const CardRecord &record() const noexcept {
    static const CardRecord kNone{};
    return record_ ? *record_ : kNone;
  }
  Generation generation() const noexcept {
    return record_ ? generation_of(*record_) : Generation::unknown;
  }

  Info info(std::error_code &ec) const {
    Info info;
    if (!usable(ec)) return info;
    const CardRecord &r = *record_;
    info.driver = utf8_from_cp1252(r.DriverName);
    info.generation = generation_of(r);
    info.library_version = Version::from_packed(r.LibraryVersion);
    info.driver_info = r.DriverInfo;
    info.firmware_version = Version::from_packed(r.FirmwareVersion);
    info.high_speed = high_speed_of(r);
    info.max_packet_size = r.MaxPacketSize;
    info.serial_number = r.SerialNumber;
    std::memcpy(info.eeprom.data(), r.EepromArea, info.eeprom.size());
    return info;
  }
  Info info() const {
    return detail::or_throw([this](std::error_code &ec) { return info(ec); });
  }

  // Programs the card with its optimal parameter set, the fields of
  // `request` replaced, and answers what the card will really do.
  //
  // A second-generation card on a full-speed link cannot take its optimal
  // set as it is (its packet of 512 samples exceeds the link's 511): unless
  // the request names a packet size, the link's largest packet is used, and
  // unless it names a buffer length, the buffer nearest below the optimal
  // one that holds whole packets.
  Parameters configure(const Request &request, std::error_code &ec) noexcept {
    if (!usable(ec)) return {};
    CardRecord &r = *record_;
    const Generation gen = generation_of(r);
    const bool asks_v2_only = request.stream_flags || request.stream_option1 ||
                              request.stream_option2;
    if ((gen != Generation::v2 && asks_v2_only) ||
        (request.sampling_frequency && request.channel_rate)) {
      ec = make_error_code(errc::bad_parameter);
      return parameters();
    }
    requested_rate_ = 0;
    exact_refusal_.reset();
    std::optional<double> send;
    if (const CardProfile *profile = profile_of(r);
        profile != nullptr && (request.sampling_frequency || request.channel_rate)) {
      const RateChoice choice = choose_rate(*profile, request);
      requested_rate_ = choice.nearest.requested;
      send = choice.send;
      if (choice.refused_as_inexact) {
        exact_refusal_ = choice.nearest;
        ec = make_error_code(errc::bad_frequency);
        return parameters();
      }
    }
    if (gen != Generation::v2) {
      if (send) r.SamplingFrequency = *send;
      if (request.frame_length) r.FrameLength = *request.frame_length;
      if (r.FrameLength == 0) r.FrameLength = 1;
    }
    if (!detail::succeeded(KVQUSB_SetOptimalAcqParameters(&r), ec)) return parameters();
    if (gen == Generation::v2) {
      if (send) r.SamplingFrequency = *send;
      if (request.frame_length) r.FrameLength = *request.frame_length;
      if (request.stream_flags) r.Link.V2.StreamFlags = *request.stream_flags;
      if (request.stream_option1) r.Link.V2.StreamOption1 = *request.stream_option1;
      if (request.stream_option2) r.Link.V2.StreamOption2 = *request.stream_option2;
      if (!request.packet_size && r.MaxPacketSize != 0 && r.PacketSize > r.MaxPacketSize) {
        r.PacketSize = r.MaxPacketSize;
        if (!request.buffer_length) r.BufferLength -= r.BufferLength % r.PacketSize;
      }
    }
    if (request.packet_size) r.PacketSize = *request.packet_size;
    if (request.buffer_length) r.BufferLength = *request.buffer_length;
    detail::succeeded(KVQUSB_SetParameters(&r), ec);
    return parameters();
  }
  Parameters configure(const Request &request = {}) {
    std::error_code ec;
    Parameters p = configure(request, ec);
    if (ec) throw Error(ec, refusal(ec));
    return p;
  }
  // What the card takes, for the code a configure() just answered (see
  // refusal_detail); empty for other codes.
  std::string refusal(const std::error_code &ec) const {
    if (exact_refusal_ && ec == errc::bad_frequency) {
      const NearestRate &n = *exact_refusal_;
      return "the card cannot sample at exactly " + detail::number(n.requested) +
             " Hz: its nearest rate is " + detail::number(n.achieved) + " Hz (" +
             detail::percent(n.deviation) + "), more than the 0.01 % an exact rate allows";
    }
    return refusal_detail(ec, record());
  }
  // The parameter set the record holds now, with the rate the last
  // configure asked for.
  Parameters parameters() const noexcept {
    if (!record_) return {};
    Parameters p = parameters_of(*record_);
    p.requested_rate = requested_rate_;
    return p;
  }

  // --- Service calls ---

  // Gives the card a new serial number; reopen() reads it back.
  void set_serial_number(uint32_t serial, std::error_code &ec) noexcept {
    if (!usable(ec)) return;
    const uint32_t previous = record_->SerialNumber;
    record_->SerialNumber = serial;
    if (!detail::succeeded(KVQUSB_SetSerialNo(record_.get()), ec)) record_->SerialNumber = previous;
  }
  void set_serial_number(uint32_t serial) {
    detail::or_throw([&](std::error_code &ec) { set_serial_number(serial, ec); });
  }

  EepromArea read_eeprom(std::error_code &ec) noexcept {
    EepromArea area{};
    if (!usable(ec)) return area;
    if (detail::succeeded(KVQUSB_ReadEEPArea(record_.get()), ec)) {
      std::memcpy(area.data(), record_->EepromArea, area.size());
    }
    return area;
  }
  EepromArea read_eeprom() {
    return detail::or_throw([this](std::error_code &ec) { return read_eeprom(ec); });
  }

  void write_eeprom(const EepromArea &area, std::error_code &ec) noexcept {
    if (!usable(ec)) return;
    std::memcpy(record_->EepromArea, area.data(), area.size());
    detail::succeeded(KVQUSB_WriteEEPArea(record_.get()), ec);
  }
  void write_eeprom(const EepromArea &area) {
    detail::or_throw([&](std::error_code &ec) { write_eeprom(area, ec); });
  }

  // The calibration the card's EEPROM area holds (kvqusb_calibration.hpp's
  // layout), read afresh; nullopt when the area holds anything else.
  std::optional<Calibration> read_calibration(std::error_code &ec) noexcept {
    const EepromArea area = read_eeprom(ec);
    if (ec) return std::nullopt;
    try {
      return calibration_from_area(area);
    } catch (...) {
      ec = std::make_error_code(std::errc::not_enough_memory);
      return std::nullopt;
    }
  }
  std::optional<Calibration> read_calibration() {
    return detail::or_throw([this](std::error_code &ec) { return read_calibration(ec); });
  }
  // Stores a calibration in the EEPROM area. An area that holds something
  // other than a calibration or a blank (all 0xFF or 0) is left alone
  // (errc::bad_parameter) unless `replace_other`; so is a calibration that
  // does not fit the layout.
  void write_calibration(const Calibration &calibration, bool replace_other,
                         std::error_code &ec) noexcept {
    const EepromArea area = read_eeprom(ec);
    if (ec) return;
    std::optional<CalibrationArea> encoded;
    try {
      if (!replace_other && !area_is_blank(area) && !calibration_from_area(area)) {
        ec = make_error_code(errc::bad_parameter);
        return;
      }
      encoded = area_from_calibration(calibration, nullptr);
    } catch (...) {
      ec = std::make_error_code(std::errc::not_enough_memory);
      return;
    }
    if (!encoded) {
      ec = make_error_code(errc::bad_parameter);
      return;
    }
    write_eeprom(*encoded, ec);
  }
  void write_calibration(const Calibration &calibration, bool replace_other = false) {
    detail::or_throw([&](std::error_code &ec) { write_calibration(calibration, replace_other, ec); });
  }

  // The data port; served during an acquisition as well.
  uint8_t read_port(std::error_code &ec) noexcept {
    if (!usable(ec)) return 0;
    return detail::succeeded(KVQUSB_ReadDataPort(record_.get()), ec) ? record_->PortInput
                                                                      : uint8_t{0};
  }
  uint8_t read_port() {
    return detail::or_throw([this](std::error_code &ec) { return read_port(ec); });
  }

  void write_port(uint8_t value, std::error_code &ec) noexcept {
    if (!usable(ec)) return;
    record_->PortOutput = value;
    detail::succeeded(KVQUSB_WriteDataPort(record_.get()), ec);
  }
  void write_port(uint8_t value) {
    detail::or_throw([&](std::error_code &ec) { write_port(value, ec); });
  }

  // Up to 32 bytes to the port numbered `port`; more is errc::bad_parameter.
  void write_port_block(uint8_t port, std::span<const uint8_t> bytes,
                        std::error_code &ec) noexcept {
    if (!usable(ec)) return;
    if (bytes.size() > 32) {
      ec = make_error_code(errc::bad_parameter);
      return;
    }
    detail::succeeded(
        KVQUSB_WriteNDataToPort(static_cast<uint32_t>(bytes.size()), bytes.data(), port), ec);
  }
  void write_port_block(uint8_t port, std::span<const uint8_t> bytes) {
    detail::or_throw([&](std::error_code &ec) { write_port_block(port, bytes, ec); });
  }

  // Not during an acquisition (errc::transfer_started).
  RegisterReply read_register(uint16_t address, std::error_code &ec) noexcept {
    RegisterReply reply;
    if (!usable(ec)) return reply;
    CardRecord &r = *record_;
    r.RegAddress = address;
    if (detail::succeeded(KVQUSB_ReadRegisters(&r), ec)) {
      reply.reply = static_cast<uint8_t>(r.RegAddress);
      reply.word = static_cast<uint16_t>(r.RegWord);
      reply.byte = static_cast<uint8_t>(r.RegByte);
    }
    return reply;
  }
  RegisterReply read_register(uint16_t address) {
    return detail::or_throw([&](std::error_code &ec) { return read_register(address, ec); });
  }

 private:
  bool usable(std::error_code &ec) const noexcept {
    if (record_) return true;
    ec = make_error_code(errc::not_connected);
    return false;
  }

  struct RateChoice {
    NearestRate nearest;
    double send = 0;                  // the SamplingFrequency to program
    bool refused_as_inexact = false;  // exact_rate, and the nearest deviates
  };
  // The frequency to send for the request's rate: a channel rate becomes
  // the sampling frequency that gives it (the stream's rate over the frame
  // length, with the stream flags the library will set for the frame), and
  // that the rate nearest it on the card.
  RateChoice choose_rate(const CardProfile &profile, const Request &request) const noexcept {
    const CardRecord &r = *record_;
    double asked = request.sampling_frequency.value_or(0);
    if (request.channel_rate) {
      const uint16_t frame = request.frame_length.value_or(
          profile.generation == Generation::v1 && r.FrameLength != 0 ? r.FrameLength : 1);
      auto flags = static_cast<uint8_t>(request.stream_flags.value_or(0) & ~kStreamFlagTwoChannels);
      if (frame == 2) flags |= kStreamFlagTwoChannels;
      const double per_hertz = kvqusb::stream_rate(profile, 1.0, flags) / (frame == 0 ? 1 : frame);
      asked = *request.channel_rate / per_hertz;
    }
    RateChoice choice;
    choice.nearest = nearest_rate(profile, asked);
    choice.nearest.requested = asked;
    const bool close = std::fabs(choice.nearest.deviation) <= kRateDeviationWarning;
    // A list of rates is not moved between: only a request within 0.01 %
    // of one lands on it.
    const bool lands = choice.nearest.in_range && (profile.rate.divided() || close);
    choice.send = lands ? choice.nearest.send : asked;
    choice.refused_as_inexact = lands && request.exact_rate && !close;
    return choice;
  }

  std::unique_ptr<CardRecord> record_;
  double requested_rate_ = 0;                 // what the last configure asked for
  std::optional<NearestRate> exact_refusal_;  // a rate exact_rate refused
};

// ------------------------------------------------------- sample buffers ---

// Samples of one channel in an interleaved buffer: every frame_length-th
// sample, starting at the channel's.
class ChannelView {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = int16_t;
    using difference_type = std::ptrdiff_t;
    using pointer = int16_t *;
    using reference = int16_t &;

    iterator() noexcept = default;
    iterator(int16_t *p, std::ptrdiff_t stride) noexcept : p_(p), stride_(stride) {}
    reference operator*() const noexcept { return *p_; }
    reference operator[](difference_type n) const noexcept { return p_[n * stride_]; }
    iterator &operator++() noexcept { p_ += stride_; return *this; }
    iterator operator++(int) noexcept { iterator t = *this; ++*this; return t; }
    iterator &operator--() noexcept { p_ -= stride_; return *this; }
    iterator operator--(int) noexcept { iterator t = *this; --*this; return t; }
    iterator &operator+=(difference_type n) noexcept { p_ += n * stride_; return *this; }
    iterator &operator-=(difference_type n) noexcept { p_ -= n * stride_; return *this; }
    friend iterator operator+(iterator i, difference_type n) noexcept { return i += n; }
    friend iterator operator+(difference_type n, iterator i) noexcept { return i += n; }
    friend iterator operator-(iterator i, difference_type n) noexcept { return i -= n; }
    friend difference_type operator-(const iterator &a, const iterator &b) noexcept {
      return a.stride_ == 0 ? 0 : (a.p_ - b.p_) / a.stride_;
    }
    friend bool operator==(const iterator &a, const iterator &b) noexcept { return a.p_ == b.p_; }
    friend auto operator<=>(const iterator &a, const iterator &b) noexcept { return a.p_ <=> b.p_; }

   private:
    int16_t *p_ = nullptr;
    std::ptrdiff_t stride_ = 1;
  };

  ChannelView() noexcept = default;
  ChannelView(int16_t *first, std::size_t count, std::size_t stride) noexcept
      : first_(first), count_(count), stride_(stride) {}
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  int16_t &operator[](std::size_t i) const noexcept { return first_[i * stride_]; }
  iterator begin() const noexcept { return {first_, static_cast<std::ptrdiff_t>(stride_)}; }
  // One past the last sample of the channel (never dereferenced).
  iterator end() const noexcept { return begin() + static_cast<std::ptrdiff_t>(count_); }

 private:
  int16_t *first_ = nullptr;
  std::size_t count_ = 0;
  std::size_t stride_ = 1;
};

// A block from the library's allocator (AllocateMemBufG), freed when the
// buffer goes. Its samples are interleaved by frame: sample n of channel c
// is samples()[n * frame_length + c].
class SampleBuffer {
 public:
  // The largest count the library's allocator takes (2 bytes a sample in a
  // signed 32-bit size).
  static constexpr std::size_t kMaxSamples = INT32_MAX / 2;

  SampleBuffer() noexcept = default;
  // A buffer of `samples` samples in frames of `frame_length`; on failure it
  // is empty and `ec` says why (errc::bad_parameter for a count the
  // allocator cannot take, or a frame length of 0; not_enough_memory).
  SampleBuffer(std::size_t samples, uint16_t frame_length, std::error_code &ec) noexcept {
    ec.clear();
    if (samples > kMaxSamples || frame_length == 0) {
      ec = make_error_code(errc::bad_parameter);
      return;
    }
    void *handle = nullptr;
    void *data = AllocateMemBufG(&handle, static_cast<int32_t>(samples));
    if (data == nullptr) {
      if (handle != nullptr) FreeMemBufG(handle);
      ec = std::make_error_code(std::errc::not_enough_memory);
      return;
    }
    handle_ = handle;
    data_ = static_cast<int16_t *>(data);
    size_ = samples;
    frame_length_ = frame_length;
  }
  explicit SampleBuffer(std::size_t samples, uint16_t frame_length = 1) {
    std::error_code ec;
    *this = SampleBuffer(samples, frame_length, ec);
    detail::throw_if(ec);
  }
  // A buffer that holds one of the configured acquisition's buffers.
  SampleBuffer(const Parameters &p, std::error_code &ec) noexcept
      : SampleBuffer(p.buffer_length, p.frame_length, ec) {}
  explicit SampleBuffer(const Parameters &p) : SampleBuffer(p.buffer_length, p.frame_length) {}

  SampleBuffer(SampleBuffer &&other) noexcept { swap(other); }
  SampleBuffer &operator=(SampleBuffer &&other) noexcept {
    SampleBuffer old(std::move(*this));
    swap(other);
    return *this;
  }
  SampleBuffer(const SampleBuffer &) = delete;
  SampleBuffer &operator=(const SampleBuffer &) = delete;
  ~SampleBuffer() {
    if (handle_ != nullptr) FreeMemBufG(handle_);
  }

  std::span<int16_t> samples() const noexcept { return {data_, size_}; }
  int16_t *data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  uint16_t frame_length() const noexcept { return frame_length_; }
  // Whole frames in the buffer.
  std::size_t frames() const noexcept { return size_ / frame_length_; }
  // The samples of frame `index` (one per channel); empty past the end.
  std::span<int16_t> frame(std::size_t index) const noexcept {
    if (index >= frames()) return {};
    return {data_ + index * frame_length_, frame_length_};
  }
  // Channel `channel` of every whole frame; empty for a channel the frame
  // doesn't have.
  ChannelView channel(std::size_t channel) const noexcept {
    if (channel >= frame_length_ || data_ == nullptr) return {};
    return {data_ + channel, frames(), frame_length_};
  }

 private:
  void swap(SampleBuffer &other) noexcept {
    std::swap(handle_, other.handle_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(frame_length_, other.frame_length_);
  }

  void *handle_ = nullptr;
  int16_t *data_ = nullptr;
  std::size_t size_ = 0;
  uint16_t frame_length_ = 1;
};

// ---------------------------------------------------------- acquisition ---

// What a buffer request gave.
enum class Fetch {
  filled,       // the buffer holds the next (or newest) buffer of samples
  not_ready,    // no buffer complete yet: ask again
  overwritten,  // samples were lost to an overrun; the run goes on: ask again
  failed,       // the error_code says why (only from the non-throwing forms)
};

// The card's and the driver's counters, as the stop reports them: the
// record's 32-bit words, and the same counts in 64 bits. The card and the
// driver count in 32 bits, which wrap after 4294967296 samples (six minutes
// at 12 MS/s); the acquisition unwraps them against its own 64-bit count of
// the samples it fetched and against the stream's clock.
struct Counters {
  uint32_t card_count1 = 0;    // samples the card sent (packets × packet size), mod 2^32
  uint32_t card_count2 = 0;    // the card's second counter: samples it dropped, mod 2^32
  uint32_t driver_count1 = 0;  // the driver's first counter: samples received, mod 2^32
  uint32_t driver_count2 = 0;  // the driver's second counter: samples lost, mod 2^32

  uint64_t card_sent = 0;        // card_count1 unwrapped
  uint64_t card_dropped = 0;     // card_count2 unwrapped
  uint64_t driver_received = 0;  // driver_count1 unwrapped
  uint64_t driver_lost = 0;      // driver_count2 unwrapped

  // Samples lost in all: dropped by the card and overwritten in the driver.
  uint64_t lost() const noexcept { return card_dropped + driver_lost; }
};

namespace detail {

// The count whose low 32 bits a counter shows as `raw`: at least `floor`
// (what is known to have been counted), and of those the one nearest to
// `estimate`. Right while the true count lies within 2^31 of the estimate.
inline uint64_t unwrap32(uint32_t raw, uint64_t floor, uint64_t estimate) noexcept {
  constexpr uint64_t kWrap = uint64_t{1} << 32;
  const uint64_t target = estimate > floor ? estimate : floor;
  const uint64_t low = target >= kWrap / 2 ? target - kWrap / 2 : 0;
  uint64_t value = (low & ~(kWrap - 1)) | raw;  // the first at or above `low`
  if (value < low) value += kWrap;
  while (value < floor) value += kWrap;
  return value;
}

}  // namespace detail

// A running acquisition. The constructor starts it with the card's
// configured parameters; stop() ends it and gives the counters, and the
// destructor stops it when it still runs. Move-only.
class Acquisition {
 public:
  Acquisition() noexcept = default;
  // Starts; on failure the acquisition does not run and `ec` says why.
  Acquisition(const Card &card, std::error_code &ec) noexcept {
    if (!card) {
      ec = make_error_code(errc::not_connected);
      return;
    }
    record_ = card.record();
    const ResultCode result = KVQUSB_StartAcquisition(&record_);
    if (detail::succeeded(result, ec)) {
      running_ = true;
      started_ = std::chrono::steady_clock::now();
    } else if (result != ResTransferStarted) {
      // A start whose last step failed leaves the library acquiring; no
      // other acquisition can be running here (that would have been
      // refused with ResTransferStarted), so this stop ends only ours.
      CardRecord scratch = record_;
      KVQUSB_StopAcquisition(&scratch);
    }
  }
  explicit Acquisition(const Card &card) {
    std::error_code ec;
    *this = Acquisition(card, ec);
    detail::throw_if(ec);
  }

  Acquisition(Acquisition &&other) noexcept
      : record_(other.record_),
        running_(std::exchange(other.running_, false)),
        started_(other.started_),
        filled_(other.filled_),
        overwritten_(other.overwritten_) {}
  Acquisition &operator=(Acquisition &&other) noexcept {
    if (this != &other) {
      end();
      record_ = other.record_;
      running_ = std::exchange(other.running_, false);
      started_ = other.started_;
      filled_ = other.filled_;
      overwritten_ = other.overwritten_;
    }
    return *this;
  }
  Acquisition(const Acquisition &) = delete;
  Acquisition &operator=(const Acquisition &) = delete;
  ~Acquisition() { end(); }

  // Started and neither stopped nor ended by a fatal transfer.
  bool running() const noexcept { return running_; }
  // The parameters it runs with.
  Parameters parameters() const noexcept { return parameters_of(record_); }
  uint32_t buffer_length() const noexcept { return record_.BufferLength; }
  // Buffers delivered so far (filled), and overrun answers: 64-bit counts
  // of this acquisition's own.
  uint64_t buffers_fetched() const noexcept { return filled_; }
  uint64_t overwritten() const noexcept { return overwritten_; }
  // Samples delivered so far: buffers fetched × buffer length.
  uint64_t samples_fetched() const noexcept { return filled_ * record_.BufferLength; }

  // The next buffer in order (KVQUSB_GetBuf) into `buffer`, which must hold
  // at least buffer_length() samples (else errc::bad_parameter, and nothing
  // is asked of the library).
  Fetch next(std::span<int16_t> buffer, std::error_code &ec) noexcept {
    return fetch(buffer, false, ec);
  }
  Fetch next(std::span<int16_t> buffer) {
    return detail::or_throw([&](std::error_code &ec) { return next(buffer, ec); });
  }
  Fetch next(const SampleBuffer &buffer, std::error_code &ec) noexcept {
    return next(buffer.samples(), ec);
  }
  Fetch next(const SampleBuffer &buffer) { return next(buffer.samples()); }

  // The newest complete buffer (KVQUSB_GetLastBuf), skipping older ones.
  // An overrun cannot be reported here: the library ends the acquisition
  // on it (errc::card_removed).
  Fetch newest(std::span<int16_t> buffer, std::error_code &ec) noexcept {
    return fetch(buffer, true, ec);
  }
  Fetch newest(std::span<int16_t> buffer) {
    return detail::or_throw([&](std::error_code &ec) { return newest(buffer, ec); });
  }
  Fetch newest(const SampleBuffer &buffer, std::error_code &ec) noexcept {
    return newest(buffer.samples(), ec);
  }
  Fetch newest(const SampleBuffer &buffer) { return newest(buffer.samples()); }

  // Stops the card and answers its and the driver's counters. The
  // acquisition has ended afterwards whatever the result; counters the stop
  // did not get to stay 0. Stopping one that does not run is
  // errc::transfer_not_started.
  Counters stop(std::error_code &ec) noexcept {
    if (!running_) {
      ec = make_error_code(errc::transfer_not_started);
      return {};
    }
    running_ = false;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    detail::succeeded(KVQUSB_StopAcquisition(&record_), ec);
    return unwrapped(seconds);
  }
  Counters stop() {
    return detail::or_throw([this](std::error_code &ec) { return stop(ec); });
  }

 private:
  Fetch fetch(std::span<int16_t> buffer, bool newest, std::error_code &ec) noexcept {
    if (!running_) {
      ec = make_error_code(errc::transfer_not_started);
      return Fetch::failed;
    }
    if (buffer.data() == nullptr || buffer.size() < record_.BufferLength) {
      ec = make_error_code(errc::bad_parameter);
      return Fetch::failed;
    }
    const ResultCode result = newest ? KVQUSB_GetLastBuf(buffer.data())
                                     : KVQUSB_GetBuf(buffer.data());
    ec.clear();
    switch (result) {
      case ResOk:
        ++filled_;
        return Fetch::filled;
      case ResBufferNotReady:
        return Fetch::not_ready;
      case ResBufferOverwritten:
        ++overwritten_;
        return Fetch::overwritten;
      case ResCardRemoved:
        // A fatal transfer: the library has ended the acquisition.
        running_ = false;
        break;
      default:
        break;
    }
    ec = to_error_code(result);
    return Fetch::failed;
  }
  void end() noexcept {
    if (!running_) return;
    std::error_code ignored;
    stop(ignored);
  }
  // The stop's counters in 64 bits. The driver received at least what was
  // fetched, and about what the stream's clock says for a card that keeps
  // time (a free-running simulated card is ahead of it, and then the
  // fetched count rules); the card sent what the driver received (give or
  // take what was in flight at the stop) and dropped what the clock says
  // it made beyond that; the driver lost what it received but never handed
  // out, less what was still in its ring.
  Counters unwrapped(double seconds) const noexcept {
    const CardRecord &r = record_;
    const double clock = parameters_of(r).stream_rate() * seconds;
    const uint64_t by_clock = clock > 0 && clock < 1.8e19 ? static_cast<uint64_t>(clock) : 0;
    const uint64_t fetched = samples_fetched();
    Counters c{r.CardCount1, r.CardCount2, r.DriverCount1, r.DriverCount2};
    c.driver_received = detail::unwrap32(c.driver_count1, fetched, by_clock);
    c.card_sent = detail::unwrap32(c.card_count1, 0, c.driver_received);
    c.card_dropped = detail::unwrap32(c.card_count2, 0,
                                      by_clock > c.card_sent ? by_clock - c.card_sent : 0);
    c.driver_lost = detail::unwrap32(c.driver_count2, 0, c.driver_received - fetched);
    return c;
  }

  CardRecord record_{};
  bool running_ = false;
  std::chrono::steady_clock::time_point started_{};
  uint64_t filled_ = 0;
  uint64_t overwritten_ = 0;
};

// ----------------------------------------------------------- fetch loop ---

// Not-ready answers are waited out, but a card that has delivered nothing
// for this long beyond two buffers' time is not coming back.
inline constexpr double kStallSeconds = 10;

// How long a fetch loop waits out not-ready answers since the last buffer
// (or its start): kStallSeconds plus two buffers' time of the stream.
inline double stall_limit(uint32_t buffer_length, double stream_rate) noexcept {
  return kStallSeconds + (stream_rate > 0 ? 2.0 * buffer_length / stream_rate : 0.0);
}

// Seconds on the steady clock: the fetch loop's clock unless given another.
inline double steady_seconds() noexcept {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What a fetch loop has seen, in 64-bit counts of its own.
struct FetchCounts {
  uint64_t buffers = 0;       // delivered
  uint64_t samples = 0;       // delivered, all channels (buffers × buffer length)
  uint64_t not_ready = 0;     // answers that no buffer was complete in time
  uint64_t overwritten = 0;   // answers that the driver overwrote buffers
  // Samples lost to overruns, as the stream's clock tells them (0 while
  // nothing was overwritten): after an overrun, the next buffer that had to
  // be waited for is the newest one, and the buffers the stream produced
  // since the last such buffer, less those fetched, were lost.
  uint64_t lost_samples = 0;
  double elapsed = 0;         // seconds since the loop began
};

// The loop every reader of a running acquisition uses (the tool's record
// and scope, the SoapySDR module): one buffer request after another, each
// answer one of the four outcomes of Fetch; not-ready answers waited out up
// to the stall limit; overruns counted and the samples they cost
// estimated. Either run() it with a request and hooks, or make the
// requests yourself and take() each answer.
class FetchLoop {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic

  FetchLoop(uint32_t buffer_length, double stream_rate, Clock clock = steady_seconds)
      : buffer_length_(buffer_length),
        buffer_seconds_(stream_rate > 0 ? buffer_length / stream_rate : 0.0),
        stall_seconds_(stall_limit(buffer_length, stream_rate)),
        clock_(std::move(clock)) {
    begin();
  }

  // The outcome of one of the library's answers to a buffer request.
  static Fetch outcome_of(int result) noexcept {
    switch (result) {
      case ResOk: return Fetch::filled;
      case ResBufferNotReady: return Fetch::not_ready;
      case ResBufferOverwritten: return Fetch::overwritten;
      default: return Fetch::failed;
    }
  }

  // (Re)starts the clocks: the stall limit runs from here until the first
  // buffer. The constructor begins too.
  void begin() {
    start_ = clock_();
    last_delivery_ = start_;
  }
  double now() const { return clock_(); }
  double stall_seconds() const noexcept { return stall_seconds_; }
  const FetchCounts &counts() const noexcept { return counts_; }

  // Takes the answer of one request that began at `began` (this loop's
  // clock) and counts it. A not-ready answer past the stall limit becomes
  // Fetch::failed with `ec` errc::buffer_not_ready; for a failed request
  // `ec` is the request's and stays as it is.
  Fetch take(Fetch outcome, double began, std::error_code &ec) {
    const double now = clock_();
    counts_.elapsed = now - start_;
    switch (outcome) {
      case Fetch::filled:
        ++counts_.buffers;
        counts_.samples += buffer_length_;
        delivered(began, now);
        last_delivery_ = now;
        ec.clear();
        break;
      case Fetch::not_ready:
        ++counts_.not_ready;
        ec.clear();
        if (now - last_delivery_ > stall_seconds_) {
          ec = make_error_code(errc::buffer_not_ready);
          return Fetch::failed;
        }
        break;
      case Fetch::overwritten:
        ++counts_.overwritten;
        gap_pending_ = true;
        ec.clear();
        break;
      case Fetch::failed:
        break;
    }
    return outcome;
  }

  // What run() calls; derive and hide what you need.
  struct Hooks {
    bool keep_going() { return true; }  // before each request; false ends the loop
    bool filled() { return true; }      // a buffer came; false ends the loop
    void overwritten() {}               // an overrun answer
    void answered() {}                  // after each answer that did not end the loop
  };

  // Requests until hooks.keep_going() or hooks.filled() says no, a request
  // fails, or the card stalls. `request(ec)` makes one buffer request and
  // answers its Fetch (Acquisition::next or newest). Answers what ended
  // the loop: the failed request's error, errc::buffer_not_ready for a
  // stall, or no error when the hooks ended it.
  template <class Request, class LoopHooks>
  std::error_code run(Request &&request, LoopHooks &&hooks) {
    std::error_code ec;
    while (hooks.keep_going()) {
      const double began = clock_();
      const Fetch outcome = take(request(ec), began, ec);
      if (outcome == Fetch::failed) return ec;
      if (outcome == Fetch::filled && !hooks.filled()) return {};
      if (outcome == Fetch::overwritten) hooks.overwritten();
      hooks.answered();
    }
    return {};
  }

 private:
  void delivered(double began, double now) {
    // A request that waited for its buffer got the newest one: the fetched
    // and the lost buffers together are all the stream has produced.
    const bool waited = now - began >= 0.25 * buffer_seconds_;
    if (!waited || buffer_length_ == 0) return;
    const uint64_t fetched_and_lost = counts_.buffers + counts_.lost_samples / buffer_length_;
    if (gap_pending_ && anchored_) {
      const double produced = std::round((now - anchor_time_) / buffer_seconds_);
      const uint64_t expected =
          anchor_buffers_ + static_cast<uint64_t>(produced > 0 ? produced : 0.0);
      if (expected > fetched_and_lost) {
        counts_.lost_samples += (expected - fetched_and_lost) * buffer_length_;
      }
      gap_pending_ = false;
    }
    anchored_ = true;
    anchor_time_ = now;
    anchor_buffers_ = counts_.buffers + counts_.lost_samples / buffer_length_;
  }

  uint64_t buffer_length_;
  double buffer_seconds_;
  double stall_seconds_;
  Clock clock_;
  double start_ = 0;
  double last_delivery_ = 0;
  FetchCounts counts_{};
  bool anchored_ = false;
  double anchor_time_ = 0;
  uint64_t anchor_buffers_ = 0;  // buffers produced up to the anchor (fetched + lost)
  bool gap_pending_ = false;
};

}  // namespace kvqusb

#endif  // C++20
#endif  // KVQUSB_HPP
