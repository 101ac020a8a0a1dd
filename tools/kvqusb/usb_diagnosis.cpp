/*
 * Looks for cards in the device tree by vendor and product id, then tries each one's node by
 * opening it and briefly claiming interface 0. The first card that is refused for lack of rights,
 * or whose interface is held, decides the text returned. Cards that pass both tests, or fail in
 * some other way, are skipped.
 */
#include "usb_diagnosis.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "protocol/build_constants.h"

namespace kvqtool {
namespace {

// A file that is missing or cannot be read gives an empty line, not an error; IsCardProduct turns
// an empty id down by its length.
std::string ReadLine(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

struct Present {
  std::string port;  // "1-2"
  std::string product;
  std::string node;  // "/dev/bus/usb/001/005"
};

// sysfs's idProduct (four hex digits) names a generation of the card.
bool IsCardProduct(const std::string &product) {
  if (product.size() != 4 || product.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return false;
  }
  // Four hex digits are at most ffff, so the cast to 16 bits loses nothing.
  const auto id = static_cast<uint16_t>(std::strtoul(product.c_str(), nullptr, 16));
  return kvqusb::profile_for_product(id) != nullptr;
}

std::vector<Present> CardsOnBus(const std::string &sysfs, const std::string &dev) {
  std::vector<Present> cards;
  DIR *dir = opendir(sysfs.c_str());
  if (dir == nullptr) return cards;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    // Devices are "<bus>-<ports>"; interfaces carry a colon, root hubs "usbN".
    if (name.find('-') == std::string::npos || name.find(':') != std::string::npos) continue;
    std::string base = sysfs + "/" + name + "/";
    if (ReadLine(base + "idVendor") != kvq::CardVendorId) continue;
    std::string product = ReadLine(base + "idProduct");
    if (!IsCardProduct(product)) continue;
    int bus = std::atoi(ReadLine(base + "busnum").c_str());
    int devnum = std::atoi(ReadLine(base + "devnum").c_str());
    // Bus and device numbers are padded to three digits, as the node paths are: bus 1, device 5
    // becomes 001/005.
    cards.push_back({name, product, fmt::format("{}/bus/usb/{:03}/{:03}", dev, bus, devnum)});
  }
  closedir(dir);
  return cards;
}

}  // namespace

std::optional<std::string> DiagnoseUnusableCard(const std::string &sysfs, const std::string &dev) {
  for (const Present &card : CardsOnBus(sysfs, dev)) {
    std::string where = fmt::format("usb:{}:vid_{}&pid_{} ({})", card.port, kvq::CardVendorId,
                                    card.product, card.node);
    int fd = open(card.node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      // Other failures, such as a node that vanished because the card was unplugged after the
      // scan, say nothing about rights, so the next card is tried.
      if (errno != EACCES && errno != EPERM) continue;
      return fmt::format(
          "a card is plugged in at {} but this user may not open it: install the udev rule "
          "70-kvqusb.rules (from the library's lib/udev/rules.d, e.g. into /etc/udev/rules.d), "
          "then run `udevadm control --reload` and plug the card in again; on a machine "
          "without a seat, also add the user to the group plugdev",
          where);
    }
    unsigned int interface = 0;
    // Claiming is the test for another user: usbfs answers EBUSY while the interface is held
    // elsewhere. Any other failure does not count as busy.
    bool busy = ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0 && errno == EBUSY;
    // The claim was only a probe, so it is given back at once.
    if (!busy) ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface);
    close(fd);
    if (busy) {
      return fmt::format(
          "a card is plugged in at {} but another program is using it (it holds the card's "
          "interface): close that program, then try again",
          where);
    }
  }
  return std::nullopt;
}

}  // namespace kvqtool
