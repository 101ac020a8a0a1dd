/* The by-ordinal client's scenarios through the test kernel driver: the DLL
 * as it ships, with KVQUSB_SIMULATE unset, finds the card by SetupAPI,
 * opens its interface and pipes and sends its requests to kvqcard.sys, whose
 * card process (kvq_card_host) answers them.
 *
 * One thing is changed on the way, in this program and never in the DLL:
 * wine opens no device under a path with a name after it, so the driver's
 * interface path names an object directory that holds the pipes, and the
 * DLL's open of the bare interface path goes, through a hook of the DLL's
 * CreateFileA import, to the directory's DEVICE.
 */
#include "ordinal_client.h"  /* windows.h first */

#include <setupapi.h>
#include <stdlib.h>

#include "card_carrier.h"
#include "kvqcard_config.h"

/* ---- The bare interface path ---- */

static volatile LONG bare_opens;

/* "\\?\root#vid_fff0&pid_00f3#0000#{...}": an interface path ends with its
 * class; a pipe path has its pipe's name after it. */
static int IsBareInterfacePath(const char *path) {
  size_t length = path != NULL ? strlen(path) : 0;
  return length > 4 && strncmp(path, "\\\\?\\", 4) == 0 && path[length - 1] == '}';
}

static HANDLE WINAPI RedirectedCreateFileA(LPCSTR path, DWORD access, DWORD share,
                                           LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                           DWORD flags, HANDLE template_file) {
  char redirected[MAX_PATH + 16];
  if (IsBareInterfacePath(path) && strlen(path) < MAX_PATH) {
    snprintf(redirected, sizeof redirected, "%s\\%s", path, CARRIER_DEVICE_FILE_NAME);
    InterlockedIncrement(&bare_opens);
    path = redirected;
  }
  return CreateFileA(path, access, share, security, disposition, flags, template_file);
}

/* Points the DLL's import of kernel32's CreateFileA at the redirection. */
static int HookCreateFile(HMODULE module) {
  BYTE *base = (BYTE *)module;
  const IMAGE_NT_HEADERS *nt =
      (const IMAGE_NT_HEADERS *)(base + ((const IMAGE_DOS_HEADER *)base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY *imports =
      &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  const IMAGE_IMPORT_DESCRIPTOR *library =
      (const IMAGE_IMPORT_DESCRIPTOR *)(base + imports->VirtualAddress);
  for (; imports->Size != 0 && library->Name != 0; ++library) {
    if (_stricmp((const char *)(base + library->Name), "kernel32.dll") != 0) continue;
    const IMAGE_THUNK_DATA *names = (const IMAGE_THUNK_DATA *)(
        base + (library->OriginalFirstThunk ? library->OriginalFirstThunk : library->FirstThunk));
    IMAGE_THUNK_DATA *slots = (IMAGE_THUNK_DATA *)(base + library->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const IMAGE_IMPORT_BY_NAME *name =
          (const IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData);
      if (strcmp((const char *)name->Name, "CreateFileA") != 0) continue;
      DWORD protection;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                          &protection)) {
        return 0;
      }
      slots->u1.Function = (ULONG_PTR)RedirectedCreateFileA;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
      return 1;
    }
  }
  return 0;
}

/* Loads the shipped DLL, on real cards only, with its bare-path open
 * redirected. */
static int LoadThroughDriver(Api *api) {
  Simulate(NULL);
  EXPECT_TRUE(SetEnvironmentVariableA("KVQUSB_SIMULATE", NULL) || GetLastError() == ERROR_ENVVAR_NOT_FOUND);
  if (!Load(api, "KVQUSBLib.dll")) return 0;
  if (!HookCreateFile(api->module)) {
    ++failures;
    printf("FAIL: the DLL imports no CreateFileA to redirect\n");
    return 0;
  }
  bare_opens = 0;
  return 1;
}

/* ---- The card process ---- */

typedef struct CardHost {
  HANDLE process, ready, drop, dropped, quit;
} CardHost;

static HANDLE HostEvent(const char *tag, const char *what) {
  char name[128];
  snprintf(name, sizeof name, "kvqusb-card-host-%s-%s", tag, what);
  return CreateEventA(NULL, TRUE, FALSE, name);
}

/* Starts kvq_card_host (beside this program) with the cards of
 * `generations` and waits until the driver presents them. */
static int StartCardHost(CardHost *host, const char *generations, const char *settings) {
  char tag[32], program[MAX_PATH], command[MAX_PATH + 600];
  STARTUPINFOA startup;
  PROCESS_INFORMATION process;
  memset(host, 0, sizeof *host);
  snprintf(tag, sizeof tag, "%lu", (unsigned long)GetCurrentProcessId());
  host->ready = HostEvent(tag, "ready");
  host->drop = HostEvent(tag, "drop");
  host->dropped = HostEvent(tag, "dropped");
  host->quit = HostEvent(tag, "quit");
  DWORD length = GetModuleFileNameA(NULL, program, MAX_PATH);
  char *slash = strrchr(program, '\\');
  if (length == 0 || slash == NULL) return 0;
  snprintf(slash + 1, (size_t)(program + MAX_PATH - slash - 1), "kvq_card_host.exe");
  snprintf(command, sizeof command, "\"%s\" %s %s \"%s\"", program, tag, generations, settings);
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  if (!CreateProcessA(program, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
    ++failures;
    printf("FAIL: CreateProcessA(%s): error %lu\n", command, (unsigned long)GetLastError());
    return 0;
  }
  CloseHandle(process.hThread);
  host->process = process.hProcess;
  HANDLE waits[2] = {host->ready, host->process};
  if (WaitForMultipleObjects(2, waits, FALSE, 60000) != WAIT_OBJECT_0) {
    ++failures;
    printf("FAIL: the card process did not come up (cards %s)\n", generations);
    return 0;
  }
  return 1;
}

static void StopCardHost(CardHost *host) {
  if (host->process != NULL) {
    SetEvent(host->quit);
    EXPECT_EQ(ExitCodeOf(host->process, "the card process"), 0);
  }
  HANDLE events[4] = {host->ready, host->drop, host->dropped, host->quit};
  for (int i = 0; i < 4; ++i) {
    if (events[i] != NULL) CloseHandle(events[i]);
  }
  memset(host, 0, sizeof *host);
}

/* A surprise removal of every card the card process presents. */
static void DropCards(CardHost *host) {
  SetEvent(host->drop);
  Wait(host->dropped, "the card process to drop its cards");
}

/* ---- identity: each generation, and both at once ---- */

/* The path of the first present interface of the card's class, as SetupAPI
 * enumerates them; "" when there is none. */
static void FirstInterfacePath(char *path, size_t size) {
  static const GUID kClass = KVQCARD_INTERFACE_CLASS;
  SP_DEVICE_INTERFACE_DATA iface;
  DWORD detail[128];
  SP_DEVICE_INTERFACE_DETAIL_DATA_A *data = (SP_DEVICE_INTERFACE_DETAIL_DATA_A *)detail;
  path[0] = 0;
  HDEVINFO set = SetupDiGetClassDevsA(&kClass, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return;
  memset(&iface, 0, sizeof iface);
  iface.cbSize = sizeof iface;
  data->cbSize = sizeof *data;
  if (SetupDiEnumDeviceInterfaces(set, NULL, &kClass, 0, &iface) &&
      SetupDiGetDeviceInterfaceDetailA(set, &iface, data, sizeof detail, NULL, NULL)) {
    snprintf(path, size, "%s", data->DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
}

static const struct IdentityCase {
  const char *generations;
  const char *settings;
  const char *driver_name;
  uint32_t serial;
  uint32_t firmware;
  int high_speed;
  int max_packet;
} kIdentityCases[] = {
    {"2", "serial=305419896,firmware=2.5,highspeed=1", SECOND_GENERATION_TEXT, 305419896u,
     0x02050000u, 1, 512},
    {"2", "serial=7,firmware=2.1,highspeed=0", SECOND_GENERATION_TEXT, 7u, 0x02010000u, 0, 511},
    {"1", "serial=4242,firmware=1.3,highspeed=0", FIRST_GENERATION_TEXT, 4242u, 0x01030000u, 0,
     511},
    /* Both present: the first generation wins. */
    {"12", "serial=99,firmware=1.7,highspeed=0", FIRST_GENERATION_TEXT, 99u, 0x01070000u, 0, 511},
};

static int ScenarioIdentity(void) {
  for (size_t i = 0; i < sizeof kIdentityCases / sizeof kIdentityCases[0]; ++i) {
    const struct IdentityCase *c = &kIdentityCases[i];
    CardHost host;
    Api api;
    CardRecord record;
    int before = failures;
    if (StartCardHost(&host, c->generations, c->settings) && LoadThroughDriver(&api)) {
      if (strcmp(c->generations, "12") == 0) {
        /* The second generation comes first: the first generation wins by
         * the library's search, not by the order of enumeration. */
        char first[MAX_PATH];
        FirstInterfacePath(first, sizeof first);
        EXPECT_TRUE(strstr(first, "pid_00f3") != NULL);
        if (strstr(first, "pid_00f3") == NULL) printf("  first interface: %s\n", first);
      }
      memset(&record, 0, sizeof record);
      EXPECT_EQ(api.InitCard(&record), ResOk);
      EXPECT_TRUE(bare_opens > 0); /* the interface was probed through the driver */
      EXPECT_STREQ(record.DriverName, c->driver_name);
      EXPECT_EQ(record.DriverInfo, CARRIER_DRIVER_INFO);
      EXPECT_TRUE(record.DriverInfo != KVQUSB_SIMULATED_DRIVER_INFO);
      EXPECT_EQ(record.SerialNumber, c->serial);
      EXPECT_EQ(record.FirmwareVersion, c->firmware);
      EXPECT_EQ(record.Link.HighSpeed, c->high_speed);
      EXPECT_EQ(record.MaxPacketSize, c->max_packet);
      EXPECT_EQ(record.LibraryVersion, KVQUSB_EXPECTED_VERSION);
      /* Serial number, EEPROM area, ports and registers on the card. */
      Identity(&api, &record);
      Unload(&api);
    }
    StopCardHost(&host);
    if (failures != before) printf("  in the case of cards %s (%s)\n", c->generations, c->settings);
  }
  /* With the card process gone, its cards are gone too (the driver hears of
   * it a little after the process ends). */
  char first[MAX_PATH];
  FirstInterfacePath(first, sizeof first);
  for (int waited = 0; first[0] != 0 && waited < 10000; waited += 50) {
    Sleep(50);
    FirstInterfacePath(first, sizeof first);
  }
  EXPECT_STREQ(first, "");
  return Finish("driver-identity");
}

/* ---- A run on a second-generation card ---- */

/* Starts the card process with one second-generation card of `settings`,
 * loads the DLL and prepares a run with the card's optimal parameters.
 * Returns the sample buffer (its global block in *memory), or null when
 * that could not be done; the caller then still stops the card process. */
static uint16_t *PrepareRun(CardHost *host, Api *api, CardRecord *record, const char *settings,
                            void **memory) {
  memset(api, 0, sizeof *api);
  memset(record, 0, sizeof *record);
  *memory = NULL;
  if (!StartCardHost(host, "2", settings) || !LoadThroughDriver(api)) return NULL;
  EXPECT_EQ(api->InitCard(record), ResOk);
  EXPECT_EQ(api->SetOptimalAcqParameters(record), ResOk);
  EXPECT_EQ(api->SetParameters(record), ResOk);
  uint16_t *samples = (uint16_t *)api->AllocateMemBufG(memory, (int32_t)record->BufferLength);
  EXPECT_TRUE(samples != NULL);
  return samples;
}

/* Frees the run's buffer, unloads the DLL (when loaded) and ends the card
 * process. */
static void EndRun(CardHost *host, Api *api, void *memory) {
  if (memory != NULL) EXPECT_EQ(api->FreeMemBufG(memory), 1);
  if (api->module != NULL) Unload(api);
  StopCardHost(host);
}

/* ---- session: a whole run on a second-generation card ---- */

/* A second process while the first holds the library: refused. */
static int ScenarioSecondProcess(void) {
  Api api;
  CardRecord record;
  if (!LoadThroughDriver(&api)) return Finish("driver-second");
  memset(&record, 0, sizeof record);
  EXPECT_EQ(api.InitCard(&record), ResOtherProcess);
  Unload(&api);
  return Finish("driver-second");
}

/* Reads until two buffers in a row follow each other after an overrun;
 * adds the counter's jumps to *jumps. Returns the word expected next. */
static uint16_t ReadPastOverrun(Api *api, uint16_t *samples, uint32_t length, uint32_t *jumps,
                                uint16_t expected) {
  int resuming = 1;
  for (int in_a_row = 0, reads = 0; in_a_row < 2 && reads < 50; ++reads) {
    ResultCode result = api->GetBuf(samples);
    if (result == ResBufferOverwritten) {
      /* A machine too busy to keep up may overrun again; each overrun
       * is answered once. */
      resuming = 1;
      in_a_row = 0;
      continue;
    }
    EXPECT_EQ(result, ResOk);
    if (result != ResOk) return expected;
    if (resuming) {
      *jumps += (uint16_t)(samples[0] - expected);
      expected = samples[0];
      resuming = 0;
    }
    expected = CheckCounter(samples, length, expected, __LINE__);
    ++in_a_row;
  }
  return expected;
}

static int ScenarioSession(void) {
  CardHost host;
  Api api;
  CardRecord record;
  void *memory;
  uint16_t *samples = PrepareRun(&host, &api, &record,
                                 "signal=counter,pace=realtime,ring=4,serial=31337", &memory);
  EXPECT_EQ(record.SerialNumber, 31337u);
  EXPECT_TRUE(record.ActualFrequency == 6000000.0);
  uint32_t length = record.BufferLength;
  if (samples != NULL && api.StartAcquisition(&record) == ResOk) {
    EXPECT_EQ(api.InitCard(&record), ResTransferStarted);
    /* Another process is refused while this one holds the card. */
    EXPECT_EQ(ExitCodeOf(StartSelf("driver-second"), "the second process"), 0);

    uint16_t expected = 0;
    uint64_t read = 0;
    for (int i = 0; i < 4; ++i) {
      ResultCode result = api.GetBuf(samples);
      EXPECT_EQ(result, ResOk);
      if (result != ResOk) break;
      expected = CheckCounter(samples, length, expected, __LINE__);
      read += length;
    }
    /* Longer than the ring lasts: the driver overwrote buffers nobody read. */
    Sleep(2000);
    EXPECT_EQ(api.GetBuf(samples), ResBufferOverwritten);
    uint32_t jumps = 0;
    expected = ReadPastOverrun(&api, samples, length, &jumps, expected);
    read += 2u * length;
    EXPECT_EQ(api.GetLastBuf(samples), ResOk);
    CheckCounter(samples, length, samples[0], __LINE__); /* whole, wherever it starts */

    EXPECT_EQ(api.StopAcquisition(&record), ResOk);
    EXPECT_TRUE(record.DriverCount2 > 0);
    EXPECT_EQ(record.DriverCount2 % length, 0);
    EXPECT_EQ(record.DriverCount2 % 65536u, jumps % 65536u);
    EXPECT_TRUE(record.DriverCount1 >= read);
    EXPECT_TRUE(record.CardCount1 >= record.DriverCount1);
    EXPECT_EQ(record.CardCount2, 0);
    EXPECT_EQ(api.GetBuf(samples), ResTransferNotStarted);
    EXPECT_EQ(api.StopAcquisition(&record), ResTransferNotStarted);
  } else {
    ++failures;
    printf("FAIL: the acquisition did not start\n");
  }
  /* The card is there for the next run. */
  if (api.module != NULL) EXPECT_EQ(api.InitCard(&record), ResOk);
  EndRun(&host, &api, memory);
  return Finish("driver-session");
}

/* ---- drop: the card pulled out mid-run ---- */

static int ScenarioDrop(void) {
  CardHost host;
  Api api;
  CardRecord record;
  void *memory;
  uint16_t *samples = PrepareRun(&host, &api, &record, "signal=counter,pace=realtime", &memory);
  if (samples != NULL && api.StartAcquisition(&record) == ResOk) {
    EXPECT_EQ(api.GetBuf(samples), ResOk);
    CheckCounter(samples, record.BufferLength, 0, __LINE__);
    DropCards(&host);
    EXPECT_EQ(api.GetBuf(samples), ResCardRemoved);
    EXPECT_EQ(api.InitCard(&record), ResNotConnected); /* its interface is gone */
    EXPECT_EQ(api.GetBuf(samples), ResTransferNotStarted);
  } else {
    ++failures;
    printf("FAIL: the acquisition did not start\n");
  }
  EndRun(&host, &api, memory);
  return Finish("driver-drop");
}

/* ---- unload: FreeLibrary during a run stops the card ---- */

/* What the card process saw after the last buffer request: CMD_STOP, the
 * stream's end and CMD_FINISH, in that order (step 3), and closes. */
typedef struct StopSeen {
  int buffers, step, closes;
} StopSeen;

static StopSeen ReadStopSeen(const char *trace) {
  StopSeen seen = {0, 0, 0};
  FILE *file = fopen(trace, "r");
  if (file == NULL) return seen;
  char line[1024];
  while (fgets(line, sizeof line, file) != NULL) {
    if (strstr(line, "IOCTL_READ_BUFFER") != NULL) {
      ++seen.buffers;
      seen.step = 0;
      seen.closes = 0;
    } else if (seen.step == 0 && strstr(line, "IOCTL_WRITE_COMMAND in=5a0b") != NULL) {
      seen.step = 1; /* CMD_STOP */
    } else if (seen.step == 1 && strstr(line, "IOCTL_STREAM_END") != NULL) {
      seen.step = 2;
    } else if (seen.step == 2 && strstr(line, "IOCTL_WRITE_COMMAND in=5a0c") != NULL) {
      seen.step = 3; /* CMD_FINISH */
    } else if (strncmp(line, "close ", 6) == 0) {
      ++seen.closes;
    }
  }
  fclose(file);
  return seen;
}

/* The library's closes reach the card process after FreeLibrary returns
 * (the system passes a close on without waiting), so the trace is read
 * again until they are all there, for at most 20 s. */
static void ExpectStopSeen(const char *trace) {
  StopSeen seen = ReadStopSeen(trace);
  for (int waited = 0; (seen.step < 3 || seen.closes < 3) && waited < 20000; waited += 50) {
    Sleep(50);
    seen = ReadStopSeen(trace);
  }
  EXPECT_TRUE(seen.buffers > 0);
  EXPECT_EQ(seen.step, 3);
  EXPECT_EQ(seen.closes, 3);
}

static int ScenarioUnload(const char *trace) {
  CardHost host;
  Api api;
  CardRecord record;
  char settings[MAX_PATH + 64];
  void *memory;
  DeleteFileA(trace);
  snprintf(settings, sizeof settings, "signal=counter,pace=realtime,trace=%s", trace);
  uint16_t *samples = PrepareRun(&host, &api, &record, settings, &memory);
  if (samples != NULL) {
    EXPECT_EQ(api.StartAcquisition(&record), ResOk);
    EXPECT_EQ(api.GetBuf(samples), ResOk);
    Unload(&api); /* no stop: the library's detach must send it */
    ExpectStopSeen(trace);
  }
  if (memory != NULL) GlobalFree((HGLOBAL)memory);
  EndRun(&host, &api, NULL);
  return Finish("driver-unload");
}

int DriverScenario(int argc, char **argv) {
  const char *scenario = argc > 1 ? argv[1] : "";
  if (strcmp(scenario, "driver-identity") == 0) return ScenarioIdentity();
  if (strcmp(scenario, "driver-session") == 0) return ScenarioSession();
  if (strcmp(scenario, "driver-second") == 0) return ScenarioSecondProcess();
  if (strcmp(scenario, "driver-drop") == 0) return ScenarioDrop();
  if (strcmp(scenario, "driver-unload") == 0 && argc == 3) return ScenarioUnload(argv[2]);
  return -1;
}
