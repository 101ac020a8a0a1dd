// Instantiates every member of the header's templates, so that a compile of
// this file alone shows any warning the header gives.
#include <kvqusb.hpp>

#include <algorithm>
#include <cstdio>

// Uses the header in both of its error styles: the calls up to the try block take an error_code,
// those inside it throw. That the program compiles is the main point; it can also run.
int main() {
  std::error_code ec;
  kvqusb::Card card = kvqusb::Card::open(ec);
  kvqusb::Parameters p = card.configure({.sampling_frequency = 44100, .frame_length = 2}, ec);
  kvqusb::SampleBuffer buffer(p, ec);
  kvqusb::Acquisition run(card, ec);
  if (run.next(buffer, ec) == kvqusb::Fetch::filled) {
    auto left = buffer.channel(0);
    // A standard algorithm over a channel view checks that its iterators meet the library's
    // requirements.
    std::printf("%d\n", static_cast<int>(std::count(left.begin(), left.end(), int16_t{0})));
  }
  run.newest(buffer.samples(), ec);
  kvqusb::Counters counters = run.stop(ec);
  card.write_port(1, ec);
  card.read_port(ec);
  card.read_register(0x10, ec);
  card.write_eeprom(card.read_eeprom(ec), ec);
  card.set_serial_number(1, ec);
  card.reopen(ec);
  const uint8_t bytes[] = {1, 2};
  card.write_port_block(2, bytes, ec);
  kvqusb::Info info = card.info(ec);
  std::printf("%s %s %u %s\n", info.driver.c_str(), info.firmware_version.to_string(2).c_str(),
              counters.card_count1, ec.message().c_str());
  // The first failure in this half skips the rest of it, so without a card only the open runs.
  try {
    kvqusb::Card other = kvqusb::Card::open();
    other.configure();
    kvqusb::SampleBuffer b(other.parameters());
    kvqusb::Acquisition a(other);
    a.next(b);
    a.newest(b);
    a.stop();
    other.info();
    other.read_eeprom();
    // The empty braces must resolve to an area without an ambiguous overload.
    other.write_eeprom({});
    other.read_port();
    other.write_port(0);
    other.write_port_block(0, bytes);
    other.read_register(0);
    other.set_serial_number(2);
    other.reopen();
  } catch (const kvqusb::Error &e) {
    std::printf("%s\n", e.what());
  }
  // The exit status reflects only the error_code half; an exception above is printed and does not
  // change it.
  return ec == kvqusb::errc::ok ? 0 : 1;
}
