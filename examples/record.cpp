// Records one second from the card into a raw file (default second.raw): the
// 16-bit samples as the card delivers them, little-endian, channels interleaved.
#include <kvqusb.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

int main(int argc, char **argv) try {
  const std::string path = argc > 1 ? argv[1] : "second.raw";
  kvqusb::Card card = kvqusb::Card::open();
  kvqusb::Request request;  // a V2.x card has its fixed set; a V1.x card needs a rate
  if (card.generation() == kvqusb::Generation::v1) request.sampling_frequency = 100000;
  const kvqusb::Parameters p = card.configure(request);
  const auto wanted = static_cast<uint64_t>(p.stream_rate());  // one second of samples
  kvqusb::SampleBuffer buffer(p);
  std::ofstream out(path, std::ios::binary);
  if (!out) throw std::runtime_error("cannot write " + path);
  kvqusb::Acquisition run(card);  // stopped on every way out of main
  for (uint64_t written = 0; written < wanted && out;) {
    if (run.next(buffer) != kvqusb::Fetch::filled) continue;  // not ready yet, or an overrun
    const uint64_t n = std::min<uint64_t>(buffer.size(), wanted - written);
    out.write(reinterpret_cast<const char *>(buffer.data()), static_cast<std::streamsize>(2 * n));
    written += n;
  }
  const kvqusb::Counters counters = run.stop();
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
  std::printf("%s: %llu samples at %g Hz, card sent %llu\n", path.c_str(),
              static_cast<unsigned long long>(wanted), p.stream_rate(), static_cast<unsigned long long>(counters.card_sent));
  return 0;
} catch (const kvqusb::Error &e) {
  std::fprintf(stderr, "record: %s (code %d)\n", e.what(), e.code().value());
  return 1;
} catch (const std::exception &e) {
  std::fprintf(stderr, "record: %s\n", e.what());
  return 1;
}
