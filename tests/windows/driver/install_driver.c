/* Installs the test driver the way devcon does, for root devices that stand
 * for cards, and keeps a wine session alive while the driver must answer.
 *
 *   install_driver install INF HARDWARE_ID[=INSTANCE_ID]...
 *       for each hardware ID (ROOT\vid_fff0&pid_00f3): a root device of the
 *       INF's setup class with that hardware ID, named INSTANCE_ID or else
 *       "<hardware ID>\0000", then the INF's driver for it. The system
 *       loads the driver from the next session on.
 *   install_driver hold SECONDS
 *       sleeps, so that the session (and the driver in it) lives.
 *
 * Prints what failed and exits 1 on a failure.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <newdev.h>
#include <setupapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Failed(const char *what, const char *detail) {
  printf("install_driver: %s (%s): error %lu\n", what, detail, (unsigned long)GetLastError());
  return 1;
}

static int InstallDevice(const char *inf, const GUID *setup_class, const char *argument) {
  char hardware_id[MAX_PATH];
  char instance[MAX_PATH];
  char ids[MAX_PATH + 2];
  SP_DEVINFO_DATA device;
  BOOL reboot = FALSE;
  const char *equals = strchr(argument, '=');
  size_t length = equals != NULL ? (size_t)(equals - argument) : strlen(argument);
  if (length + 6 > sizeof instance || (equals != NULL && strlen(equals + 1) >= sizeof instance)) {
    return Failed("id too long", argument);
  }
  memcpy(hardware_id, argument, length);
  hardware_id[length] = 0;
  if (equals != NULL) {
    snprintf(instance, sizeof instance, "%s", equals + 1);
  } else {
    snprintf(instance, sizeof instance, "%s\\0000", hardware_id);
  }
  /* The hardware IDs: a list of strings ended by an empty one. */
  memset(ids, 0, sizeof ids);
  memcpy(ids, hardware_id, length);

  HDEVINFO set = SetupDiCreateDeviceInfoList(setup_class, NULL);
  if (set == INVALID_HANDLE_VALUE) return Failed("SetupDiCreateDeviceInfoList", hardware_id);
  memset(&device, 0, sizeof device);
  device.cbSize = sizeof device;
  int failed = 0;
  if (!SetupDiCreateDeviceInfoA(set, instance, setup_class, NULL, NULL, 0, &device)) {
    failed = Failed("SetupDiCreateDeviceInfo", instance);
  } else if (!SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, (const BYTE *)ids,
                                                (DWORD)(length + 2))) {
    failed = Failed("SetupDiSetDeviceRegistryProperty", instance);
  } else if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device)) {
    failed = Failed("DIF_REGISTERDEVICE", instance);
  }
  SetupDiDestroyDeviceInfoList(set);
  if (failed) return 1;
  if (!UpdateDriverForPlugAndPlayDevicesA(NULL, hardware_id, inf, INSTALLFLAG_FORCE, &reboot)) {
    return Failed("UpdateDriverForPlugAndPlayDevices", hardware_id);
  }
  printf("install_driver: %s installed\n", instance);
  return 0;
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc == 3 && strcmp(argv[1], "hold") == 0) {
    Sleep((DWORD)strtoul(argv[2], NULL, 10) * 1000u);
    return 0;
  }
  if (argc < 4 || strcmp(argv[1], "install") != 0) {
    printf("usage: install_driver install INF HARDWARE_ID[=INSTANCE_ID]... | hold SECONDS\n");
    return 2;
  }
  char inf[MAX_PATH];
  GUID setup_class;
  char class_name[64];
  DWORD length = GetFullPathNameA(argv[2], MAX_PATH, inf, NULL);
  if (length == 0 || length >= MAX_PATH) return Failed("GetFullPathName", argv[2]);
  if (!SetupDiGetINFClassA(inf, &setup_class, class_name, sizeof class_name, NULL)) {
    return Failed("SetupDiGetINFClass", inf);
  }
  for (int i = 3; i < argc; ++i) {
    if (InstallDevice(inf, &setup_class, argv[i]) != 0) return 1;
  }
  return 0;
}
