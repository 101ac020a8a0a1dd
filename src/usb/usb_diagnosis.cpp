/*
 * Builds the advice shown when a card cannot be opened, from files and processes under the given
 * roots. ExplainNoAccess tests the causes in order, first a missing rule and then a missing group
 * membership, and otherwise assumes the rule has not taken effect. ExplainBusy names the first
 * process ProcessesHolding finds by comparing descriptor links with the device node. What cannot
 * be read counts as not found, which leads to the more general wording.
 */
#include "usb/usb_diagnosis.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace kvq::usb {
namespace {

bool Exists(const std::string &path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0;
}

bool RuleInstalled(const MachineRoots &roots) {
  return std::any_of(roots.rule_dirs.begin(), roots.rule_dirs.end(), [](const std::string &dir) {
    return Exists(dir + "/" + kUdevRuleName);
  });
}

bool InGroup(gid_t group) {
  // The effective group is tested separately because getgroups need not include it.
  if (getegid() == group) return true;
  // A size of 0 asks only for the number of groups, which then sizes the vector for the second
  // call.
  int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  count = getgroups(count, groups.data());
  return count > 0 && std::find(groups.begin(), groups.begin() + count, group) !=
                          groups.begin() + count;
}

std::string ProgramOf(const std::string &proc, const std::string &pid) {
  std::ifstream in(proc + "/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  std::string clean;
  // Keeps at most 63 characters and turns control and non-ASCII bytes into question marks, so the
  // name fits into a message. If the process has ended, the name stays empty and ExplainBusy
  // leaves out the parentheses.
  for (char c : name.substr(0, 63)) clean += (c >= ' ' && c < 0x7f) ? c : '?';
  return clean;
}

bool AllDigits(const char *text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

bool HasOpen(const std::string &fd_dir, const std::string &node) {
  DIR *fds = opendir(fd_dir.c_str());
  if (fds == nullptr) return false;  // gone, or another user's
  bool found = false;
  char target[4096];
  while (dirent *entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t length = readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof target);
    // readlink does not terminate the target, so the comparison goes by length. A length equal to
    // the buffer's size may be a truncated link and is not compared.
    if (length > 0 && static_cast<size_t>(length) < sizeof target &&
        node.compare(0, std::string::npos, target, static_cast<size_t>(length)) == 0) {
      found = true;
      break;
    }
  }
  closedir(fds);
  return found;
}

}  // namespace

std::string ExplainNoAccess(const std::string &node, const MachineRoots &roots) {
  const std::string rule = kUdevRuleName;
  const std::string group = kCardGroup;
  if (!RuleInstalled(roots)) {
    return "this user may not open it (" + node + "): install the udev rule " + rule +
           " (from the library's lib/udev/rules.d, e.g. into /etc/udev/rules.d), then run "
           "`udevadm control --reload` and plug the card in again; on a machine without a seat, "
           "also add the user to the group " + group;
  }
  struct stat info{};
  struct group *card_group = getgrnam(kCardGroup);
  // The group advice helps only if the node really belongs to that group and the user is outside
  // it. getgrnam gives null on a machine without the group, and the general advice below then
  // applies.
  if (stat(node.c_str(), &info) == 0 && card_group != nullptr && info.st_gid == card_group->gr_gid &&
      !InGroup(card_group->gr_gid)) {
    return "this user may not open it (" + node + " belongs to the group " + group +
           ", which this user is not in): add the user to the group " + group +
           " (`sudo usermod -aG " + group + " $USER`), then log in again";
  }
  return "this user may not open it (" + node + "): the udev rule " + rule +
         " is installed but did not give this user the card: run `udevadm control --reload`, "
         "then plug the card in again (on a machine without a seat, the user must be in the "
         "group " + group + ")";
}

std::string ExplainBusy(const std::string &node, ProcessName *holder, const MachineRoots &roots) {
  std::vector<ProcessName> holders = ProcessesHolding(node, roots.proc);
  if (holders.empty()) {
    *holder = ProcessName{};
    return "another program is using it (it holds the card's interface; which one cannot be "
           "seen from this user): close that program, then try again";
  }
  *holder = holders.front();
  std::string who = "process " + std::to_string(holder->pid);
  if (!holder->program.empty()) who += " (" + holder->program + ")";
  return "another program is using it: " + who + " has " + node +
         " open; close that program, then try again";
}

std::vector<ProcessName> ProcessesHolding(const std::string &node, const std::string &proc) {
  std::vector<ProcessName> found;
  DIR *dir = opendir(proc.c_str());
  if (dir == nullptr) return found;
  const std::string self = std::to_string(getpid());
  while (dirent *entry = readdir(dir)) {
    // The proc directory also holds entries that are not processes, and this process may itself
    // have the node open; both are passed over.
    if (!AllDigits(entry->d_name) || self == entry->d_name) continue;
    if (!HasOpen(proc + "/" + entry->d_name + "/fd", node)) continue;
    found.push_back(ProcessName{static_cast<uint32_t>(std::strtoul(entry->d_name, nullptr, 10)),
                                ProgramOf(proc, entry->d_name)});
  }
  closedir(dir);
  // readdir promises no order. Sorting makes the holder that ExplainBusy picks the one with the
  // lowest PID.
  std::sort(found.begin(), found.end(),
            [](const ProcessName &a, const ProcessName &b) { return a.pid < b.pid; });
  return found;
}

}  // namespace kvq::usb
