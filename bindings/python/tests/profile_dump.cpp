// Prints the library's card profiles, its nearest-rate answers and the
// fetch loop's stall rule as JSON, for the Python suite to hold its copies
// against them.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "kvqusb.hpp"
#include "kvqusb_profile.hpp"

namespace {

// Seventeen significant digits are enough for a double to survive the trip through text unchanged:
// 0.1 is written as 0.10000000000000001 and reads back as the same value. Integer arguments
// convert to double on the way in. The value must be finite, since printf's inf and nan are not
// JSON numbers.
void Number(const char *name, double value, bool last = false) {
  std::printf("\"%s\": %.17g%s", name, value, last ? "" : ", ");
}

// The separator is written unconditionally, so a Flag cannot close an object; a Number with last
// set has to come after it.
void Flag(const char *name, bool value) { std::printf("\"%s\": %s, ", name, value ? "true" : "false"); }

// The driver text's bytes, each as a number: it is Windows-1252, not UTF-8.
void Bytes(const char *name, const char *text) {
  std::printf("\"%s\": [", name);
  for (std::size_t i = 0; i < std::strlen(text); ++i) {
    // Plain char may be signed. Going through unsigned char first keeps a byte such as 0xB5 at 181
    // instead of sign-extending it to 4294967221.
    std::printf("%s%u", i == 0 ? "" : ", ", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
  }
  std::printf("], ");
}

// Writes one profile as a complete object without a separator after it, which is left to the
// caller. The name and rates text go out unescaped, so they must hold no quote, backslash or
// control character.
void Profile(const kvqusb::CardProfile &p) {
  std::printf("{");
  Number("generation", static_cast<double>(p.generation));
  std::printf("\"name\": \"%s\", \"rates_text\": \"%s\", ", p.name, p.rates_text);
  Number("product_id", p.product_id);
  Bytes("driver_text", p.driver_text);
  std::printf("\"rate\": {");
  Number("base_clock_hz", p.rate.base_clock_hz);
  Number("min_divider", p.rate.min_divider);
  Number("max_divider", p.rate.max_divider);
  Number("min_hz", p.rate.min_hz);
  Number("max_hz", p.rate.max_hz);
  std::printf("\"rates\": [");
  // Only the first rate_count entries are read; a count of zero leaves an empty array.
  for (std::size_t i = 0; i < p.rate.rate_count; ++i) {
    std::printf("%s%.17g", i == 0 ? "" : ", ", p.rate.rates[i]);
  }
  std::printf("], ");
  // Last member of the nested rate object, so its comma is suppressed; the comma after the closing
  // brace then continues the outer object.
  Number("code_unit_hz", p.rate.code_unit_hz, true);
  std::printf("}, ");
  Number("default_rate", p.default_rate);
  std::printf("\"frame_lengths\": [");
  for (std::size_t i = 0; i < p.frame_count; ++i) {
    std::printf("%s%u", i == 0 ? "" : ", ", static_cast<unsigned>(p.frame_lengths[i]));
  }
  std::printf("], ");
  Flag("packet_is_link_max", p.packet_is_link_max);
  Number("max_packet_full_speed", p.max_packet_full_speed);
  Number("max_packet_high_speed", p.max_packet_high_speed);
  Number("packets_per_second_full_speed", p.packets_per_second_full_speed);
  Number("packets_per_second_high_speed", p.packets_per_second_high_speed);
  Number("max_packet_bytes", p.max_packet_bytes);
  Number("min_buffer", p.min_buffer);
  Number("max_buffer", p.max_buffer);
  Number("stream_flag_bits", p.stream_flag_bits);
  Number("max_stream_rate", p.max_stream_rate);
  Flag("has_ready_query", p.has_ready_query);
  Number("ready_timeout_ms", p.ready_timeout_ms);
  Number("ready_poll_ms", p.ready_poll_ms);
  Number("settle_ms", p.settle_ms);
  Flag("link_speed_low_byte", p.link_speed_low_byte);
  Number("set_parameters_length", p.set_parameters_length);
  Flag("optimal_derived", p.optimal_derived);
  Number("optimal_packets_per_buffer", p.optimal_packets_per_buffer);
  Number("optimal_rate", p.optimal_rate);
  Number("optimal_packet", p.optimal_packet);
  Number("optimal_buffer", p.optimal_buffer, true);
  std::printf("}");
}

// Requests that reach every branch of the nearest-rate rule: both dividers
// around a request, the ends of the range and past them, the rate list.
constexpr double kRequests[] = {1.0,      1000.0,    1249.9,    1250.0,   1250.1,
                                44100.0,  48000.0,   192000.0,  333333.0, 333334.0,
                                476190.0, 490000.0,  500000.0,  500001.0, 600000.0,
                                6e6,      7e6,       9e6,       9000001.0, 12e6,
                                18e6,     24e6,      25e6};

}  // namespace

int main() {
  std::printf("{\"rate_deviation_warning\": %.17g, \"stream_flag_half_rate\": %u, "
              "\"stream_flag_two_channels\": %u, \"profiles\": [",
              kvqusb::kRateDeviationWarning, static_cast<unsigned>(kvqusb::kStreamFlagHalfRate),
              static_cast<unsigned>(kvqusb::kStreamFlagTwoChannels));
  for (std::size_t i = 0; i < kvqusb::kCardProfiles.size(); ++i) {
    if (i != 0) std::printf(", ");
    Profile(kvqusb::kCardProfiles[i]);
  }
  std::printf("], \"nearest\": [");
  // Kept outside both loops because the request loop restarts for each profile: only the very
  // first entry of the flat array goes without a leading comma.
  bool first = true;
  for (const kvqusb::CardProfile &p : kvqusb::kCardProfiles) {
    for (double request : kRequests) {
      const kvqusb::NearestRate n = kvqusb::nearest_rate(p, request);
      std::printf("%s{", first ? "" : ", ");
      first = false;
      Number("generation", static_cast<double>(p.generation));
      Number("requested", n.requested);
      Number("send", n.send);
      Number("achieved", n.achieved);
      Number("deviation", n.deviation);
      Flag("in_range", n.in_range);
      Number("divider", n.divider);
      // Derived from the rate to send, not from the request, so it can be compared with the
      // divider that nearest_rate itself reported.
      Number("library_divider", kvqusb::clock_divider(p, n.send));
      // Both stream rates start from the raw request, unlike the divider above.
      Number("stream_half", kvqusb::stream_rate(p, request, kvqusb::kStreamFlagHalfRate));
      Number("stream_two", kvqusb::stream_rate(p, request, kvqusb::kStreamFlagTwoChannels),
             true);
      std::printf("}");
    }
  }
  std::printf("], \"stall_seconds\": %.17g, \"stall_limits\": [", kvqusb::kStallSeconds);
  // Buffer over rate gives 0.1 s, about 0.175 s and about 0.062 s for the first three; the last
  // has rate 0, where that division has no finite result.
  constexpr struct {
    uint32_t buffer;
    double rate;
  } kStreams[] = {{1000, 10000}, {0x100000, 6e6}, {6138, 98999.5}, {16384, 0}};
  for (std::size_t i = 0; i < std::size(kStreams); ++i) {
    // Each row repeats its inputs before the limit, so a reader can feed the same pair to its own
    // rule and compare the third number.
    std::printf("%s[%u, %.17g, %.17g]", i == 0 ? "" : ", ", kStreams[i].buffer, kStreams[i].rate,
                kvqusb::stall_limit(kStreams[i].buffer, kStreams[i].rate));
  }
  std::printf("]}\n");
  return 0;
}
