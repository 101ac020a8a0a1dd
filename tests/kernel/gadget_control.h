// The test clients' side of kvqusb-gadget's control socket
// ($KVQ_GADGET_CONTROL, default /run/kvqusb-gadget.sock): one line out, the
// gadget's one-line answer back ("ok ..." or "error: ...").
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace kvqtest {

inline std::string GadgetControl(const std::string &line) {
  const char *path = std::getenv("KVQ_GADGET_CONTROL");
  std::string where = path ? path : "/run/kvqusb-gadget.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, where.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return "error: no gadget at " + where;
  }
  std::string out = line + "\n";
  if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
    close(fd);
    return "error: the gadget did not take it";
  }
  std::string answer;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
  close(fd);
  return answer;
}

}  // namespace kvqtest
