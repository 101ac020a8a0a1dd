/* A client of KVQUSBLib.dll written the way old applications are: the DLL is
 * loaded with LoadLibraryA and every function is fetched by its ordinal with
 * GetProcAddress(MAKEINTRESOURCE(n)). No import library, no names.
 *
 *   kvq_ordinal_client <scenario> [arguments]
 *
 * Each scenario checks what it sees, prints one line per failed check and
 * exits 0 when every check passed. The expected version of the library comes
 * from the build (KVQUSB_EXPECTED_VERSION, packed a.b.c.d).
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>


#include "ordinal_client.h"

int failures = 0;

void Fail(int line, const char *what, long long got, long long want) {
  ++failures;
  printf("FAIL line %d: %s: got %lld (0x%llx), want %lld (0x%llx)\n", line, what, got,
         (unsigned long long)got, want, (unsigned long long)want);
  fflush(stdout);
}

/* void (*)(void) is the one function type GCC lets any other pass through. */
typedef void (*AnyFn)(void);

static AnyFn ByOrdinal(HMODULE module, int ordinal) {
  return (AnyFn)GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
}

int Load(Api *api, const char *path) {
  memset(api, 0, sizeof *api);
  api->module = LoadLibraryA(path);
  if (api->module == NULL) {
    ++failures;
    printf("FAIL: LoadLibraryA(%s): error %lu\n", path, (unsigned long)GetLastError());
    return 0;
  }
  api->InitCard = (RecordFn)ByOrdinal(api->module, 1);
  api->SetSerialNo = (RecordFn)ByOrdinal(api->module, 2);
  api->StartAcquisition = (RecordFn)ByOrdinal(api->module, 3);
  api->StopAcquisition = (RecordFn)ByOrdinal(api->module, 4);
  api->GetBuf = (BufferFn)ByOrdinal(api->module, 5);
  api->GetLastBuf = (BufferFn)ByOrdinal(api->module, 6);
  api->SetParameters = (RecordFn)ByOrdinal(api->module, 7);
  api->SetOptimalAcqParameters = (RecordFn)ByOrdinal(api->module, 8);
  api->WriteDataPort = (RecordFn)ByOrdinal(api->module, 9);
  api->WriteNDataToPort = (WriteNFn)ByOrdinal(api->module, 10);
  api->ReadDataPort = (RecordFn)ByOrdinal(api->module, 11);
  api->AllocateMemBufG = (AllocateFn)ByOrdinal(api->module, 12);
  api->FreeMemBufG = (FreeFn)ByOrdinal(api->module, 13);
  api->GetErrMessage = (MessageFn)ByOrdinal(api->module, 14);
  api->GetFVersion = (VersionFn)ByOrdinal(api->module, 15);
  api->ReadRegisters = (RecordFn)ByOrdinal(api->module, 16);
  api->WriteEEPArea = (RecordFn)ByOrdinal(api->module, 17);
  api->ReadEEPArea = (RecordFn)ByOrdinal(api->module, 18);
  for (int ordinal = 1; ordinal <= 18; ++ordinal) {
    if (ByOrdinal(api->module, ordinal) == NULL) {
      ++failures;
      printf("FAIL: no export at ordinal %d\n", ordinal);
      return 0;
    }
  }
  return 1;
}

void Unload(Api *api) {
  if (api->module != NULL) EXPECT_TRUE(FreeLibrary(api->module));
  api->module = NULL;
}

/* The simulated card's setting, for the library loaded next (it reads the
 * setting at its first card search). Null switches it off. */
void Simulate(const char *setting) {
  char text[512];
  snprintf(text, sizeof text, "KVQUSB_SIMULATE=%s", setting ? setting : "");
  _putenv(text);
}

int Finish(const char *scenario) {
  printf("%s: %s (%d failed checks)\n", scenario, failures ? "FAILED" : "passed", failures);
  return failures ? 1 : 0;
}

/* ---- exports: the ordinals name the right functions ---- */

static const char *const kExportNames[22] = {
    "KVQUSB_InitCard",         "KVQUSB_SetSerialNo",
    "KVQUSB_StartAcquisition", "KVQUSB_StopAcquisition",
    "KVQUSB_GetBuf",           "KVQUSB_GetLastBuf",
    "KVQUSB_SetParameters",    "KVQUSB_SetOptimalAcqParameters",
    "KVQUSB_WriteDataPort",    "KVQUSB_WriteNDataToPort",
    "KVQUSB_ReadDataPort",     "AllocateMemBufG",
    "FreeMemBufG",             "KVQUSB_GetErrMessage",
    "ZEV_GetFVersion",         "KVQUSB_ReadRegisters",
    "KVQUSB_WriteEEPArea",     "KVQUSB_ReadEEPArea",
    /* Choosing among several cards: the next free ordinals. */
    "KVQUSB_ListCards",        "KVQUSB_ChooseCard",
    "KVQUSB_ChooseCardBySerial", "KVQUSB_GetOtherProcess"};

static int ScenarioExports(void) {
  Api api;
  if (!Load(&api, "KVQUSBLib.dll")) return Finish("exports");
  for (int i = 0; i < 22; ++i) {
    AnyFn by_name = (AnyFn)GetProcAddress(api.module, kExportNames[i]);
    if (by_name == NULL || by_name != ByOrdinal(api.module, i + 1)) {
      ++failures;
      printf("FAIL: ordinal %d is not %s\n", i + 1, kExportNames[i]);
    }
  }
  EXPECT_EQ(sizeof(CardRecord), 120); /* the record as a 32-bit client lays it out */
  EXPECT_TRUE(ByOrdinal(api.module, 23) == NULL);
  EXPECT_TRUE(ByOrdinal(api.module, 0) == NULL);
  /* A decorated name would mean the export table kept the @n. */
  EXPECT_TRUE(GetProcAddress(api.module, "KVQUSB_InitCard@4") == NULL);
  Unload(&api);
  return Finish("exports");
}

/* ---- messages: KVQUSB_GetErrMessage, ordinal 14 ---- */

static int ScenarioMessages(void) {
  static const char *const kMessages[20] = {
      "OK",
      "KVQ USB A/D card not connected!",
      "Another process uses KVQ USB A/D card!",
      "Unknown error code!",
      "Fatal driver internal error!",
      "Data transfer started now!",
      "KVQ USB A/D card removed!",
      "Data transfer not started!",
      "Bad parameter of function call!",
      "KVQ A/D card removed!",
      "Bad command received in hardware!",
      "Device I/O error in read/write operation!",
      "Data buffer overwritten!",
      "Bad sampling frequency!",
      "Bad length of frame!",
      "Bad size of USB data packet!",
      "Bad length of data buffer!",
      "Data buffer not ready!",
      "Changed function parameter from call to call!",
      "Too big generated USB data stream!"};
  static const int32_t kUnknown[] = {20, 21, 255, 256, -1, INT_MIN, INT_MAX};
  Api api;
  if (!Load(&api, "KVQUSBLib.dll")) return Finish("messages");
  for (int32_t code = 0; code < 20; ++code) EXPECT_STREQ(api.GetErrMessage(code), kMessages[code]);
  for (size_t i = 0; i < sizeof kUnknown / sizeof kUnknown[0]; ++i) {
    EXPECT_STREQ(api.GetErrMessage(kUnknown[i]), "Unknown error code!");
  }
  /* The texts are the library's own and stay put between calls. */
  EXPECT_TRUE(api.GetErrMessage(7) == api.GetErrMessage(7));
  Unload(&api);
  return Finish("messages");
}

/* ---- version: ZEV_GetFVersion, ordinal 15 ---- */

static int ScenarioVersion(void) {
  Api api;
  if (!Load(&api, "KVQUSBLib.dll")) return Finish("version");
  EXPECT_EQ(api.GetFVersion("KVQUSBLib.dll"), KVQUSB_EXPECTED_VERSION);
  EXPECT_EQ(api.GetFVersion("version-1.2.3.4\\KVQUSBLib.dll"), 0x01020304u);
  EXPECT_EQ(api.GetFVersion("version-1.300.0.0\\KVQUSBLib.dll"), 0x012C0000u);  /* 300 & 0xFF = 44 */
  EXPECT_EQ(api.GetFVersion("no_version.dll"), 0u);
  EXPECT_EQ(api.GetFVersion("no_such_file.dll"), 0u);
  EXPECT_EQ(api.GetFVersion(""), 0u);
  EXPECT_EQ(api.GetFVersion(NULL), 0u);
  Unload(&api);
  return Finish("version");
}

/* ---- namesake: only the library's own module name means the library's file ---- */

static int ScenarioNamesake(void) {
  Api api;
  if (!Load(&api, "version-1.300.0.0\\KVQUSBLib.dll")) return Finish("namesake");
  /* The module name, in any case, is the loaded DLL itself... */
  EXPECT_EQ(api.GetFVersion("KVQUSBLib.dll"), 0x012C0000u);
  EXPECT_EQ(api.GetFVersion("kvqusblib.DLL"), 0x012C0000u);
  /* ...any other bare name is the system's to find: the programs' directory
     holds namesake.dll of version 1.2.3.4, the DLL's own directory one of
     version 1.300.0.0. */
  EXPECT_EQ(api.GetFVersion("namesake.dll"), 0x01020304u);
  Unload(&api);
  return Finish("namesake");
}

/* ---- library-version: InitCard's LibraryVersion comes from the loaded module ---- */

static int ScenarioLibraryVersion(const char *path, uint32_t expected) {
  Api api;
  CardRecord record;
  Simulate(NULL);
  if (!Load(&api, path)) return Finish("library-version");
  memset(&record, 0, sizeof record);
  EXPECT_EQ(api.InitCard(&record), ResNotConnected);
  EXPECT_EQ(record.LibraryVersion, expected);
  Unload(&api);
  return Finish("library-version");
}

/* ---- no-card: nothing to find on this machine ---- */

static int ScenarioNoCard(void) {
  Api api;
  CardRecord record;
  char sample_buffer[64];
  Simulate(NULL);
  if (!Load(&api, "KVQUSBLib.dll")) return Finish("no-card");
  memset(&record, 0xEE, sizeof record);
  EXPECT_EQ(api.InitCard(&record), ResNotConnected);
  EXPECT_STREQ(record.DriverName, FIRST_GENERATION_TEXT);
  EXPECT_EQ(record.LibraryVersion, KVQUSB_EXPECTED_VERSION);
  EXPECT_EQ(record.CardCount1, 0);
  EXPECT_EQ(record.DriverCount1, 0);
  EXPECT_EQ(record.CardCount2, 0);
  EXPECT_EQ(record.DriverCount2, 0);
  /* Calls that need a located card refuse; buffer calls find no acquisition. */
  EXPECT_EQ(api.SetSerialNo(&record), ResNotConnected);
  EXPECT_EQ(api.SetParameters(&record), ResNotConnected);
  EXPECT_EQ(api.StartAcquisition(&record), ResNotConnected);
  EXPECT_EQ(api.GetBuf(sample_buffer), ResTransferNotStarted);
  EXPECT_EQ(api.GetLastBuf(sample_buffer), ResTransferNotStarted);
  EXPECT_EQ(api.ReadEEPArea(&record), ResNotConnected);
  /* A second search finds nothing either. */
  EXPECT_EQ(api.InitCard(&record), ResNotConnected);
  Unload(&api);
  return Finish("no-card");
}

/* ---- memory: AllocateMemBufG and FreeMemBufG on the real global heap ---- */

static int ScenarioMemory(void) {
  Api api;
  void *handle = (void *)1;
  if (!Load(&api, "KVQUSBLib.dll")) return Finish("memory");
  int16_t *samples = (int16_t *)api.AllocateMemBufG(&handle, 1000);
  EXPECT_TRUE(samples != NULL);
  EXPECT_TRUE(handle != NULL);
  if (samples != NULL && handle != NULL) {
    EXPECT_TRUE(GlobalSize((HGLOBAL)handle) >= 2000);
    for (int i = 0; i < 1000; ++i) samples[i] = (int16_t)i;
    EXPECT_EQ(samples[999], 999);
    EXPECT_EQ(api.FreeMemBufG(handle), 1);
    EXPECT_EQ(api.FreeMemBufG(handle), 0); /* already freed */
  }
  EXPECT_EQ(api.FreeMemBufG(NULL), 0);
  handle = (void *)1;
  EXPECT_TRUE(api.AllocateMemBufG(&handle, -1) == NULL);
  EXPECT_TRUE(handle == NULL);
  Unload(&api);
  return Finish("memory");
}

/* ---- marker: the named mapping across processes ---- */

HANDLE Event(const char *tag, const char *role) {
  char name[128];
  snprintf(name, sizeof name, "kvqusb-client-%s-%s", tag, role);
  return CreateEventA(NULL, TRUE, FALSE, name);
}

int Wait(HANDLE handle, const char *what) {
  if (WaitForSingleObject(handle, 60000) == WAIT_OBJECT_0) return 1;
  ++failures;
  printf("FAIL: timed out waiting for %s\n", what);
  return 0;
}

HANDLE StartSelf(const char *arguments) {
  char self[MAX_PATH];
  char command[MAX_PATH + 128];
  STARTUPINFOA startup;
  PROCESS_INFORMATION process;
  GetModuleFileNameA(NULL, self, MAX_PATH);
  snprintf(command, sizeof command, "\"%s\" %s", self, arguments);
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  if (!CreateProcessA(self, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
    ++failures;
    printf("FAIL: CreateProcessA(%s): error %lu\n", command, (unsigned long)GetLastError());
    return NULL;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

int ExitCodeOf(HANDLE process, const char *what) {
  DWORD code = 1;
  if (process == NULL || !Wait(process, what)) return 1;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return (int)code;
}

/* B: loaded while A holds the library, so refused; once A is gone its
 * re-test makes the mapping anew and B becomes the holder. */
static int ScenarioMarkerB(const char *tag) {
  Api api;
  CardRecord record;
  HANDLE refused = Event(tag, "b-refused"), a_gone = Event(tag, "a-gone");
  HANDLE b_holds = Event(tag, "b-holds"), c_done = Event(tag, "c-done");
  if (!Load(&api, "KVQUSBLib.dll")) return Finish("marker-b");
  memset(&record, 0, sizeof record);
  EXPECT_EQ(api.InitCard(&record), ResOtherProcess);
  EXPECT_EQ(api.InitCard(&record), ResOtherProcess); /* still, while A holds it */
  SetEvent(refused);
  if (Wait(a_gone, "A to unload")) {
    EXPECT_EQ(api.InitCard(&record), ResNotConnected); /* re-test passed: no card, no refusal */
    EXPECT_EQ(api.InitCard(&record), ResNotConnected);
  }
  SetEvent(b_holds);
  Wait(c_done, "C to finish");
  Unload(&api);
  return Finish("marker-b");
}

/* C: loaded while B holds the library. */
static int ScenarioMarkerC(void) {
  Api api;
  CardRecord record;
  if (!Load(&api, "KVQUSBLib.dll")) return Finish("marker-c");
  memset(&record, 0, sizeof record);
  EXPECT_EQ(api.InitCard(&record), ResOtherProcess);
  Unload(&api);
  return Finish("marker-c");
}

/* A: the first process. It holds the library while B loads it, then unloads. */
static int ScenarioMarker(void) {
  Api api;
  CardRecord record;
  char tag[32], arguments[64];
  Simulate(NULL);
  snprintf(tag, sizeof tag, "%lu", (unsigned long)GetCurrentProcessId());
  HANDLE refused = Event(tag, "b-refused"), a_gone = Event(tag, "a-gone");
  HANDLE b_holds = Event(tag, "b-holds"), c_done = Event(tag, "c-done");
  if (!Load(&api, "KVQUSBLib.dll")) return Finish("marker");
  memset(&record, 0, sizeof record);
  EXPECT_EQ(api.InitCard(&record), ResNotConnected); /* alone: not refused */
  snprintf(arguments, sizeof arguments, "marker-b %s", tag);
  HANDLE b = StartSelf(arguments);
  if (b != NULL && Wait(refused, "B's refusal")) {
    EXPECT_EQ(api.InitCard(&record), ResNotConnected); /* A is never refused */
  }
  Unload(&api);
  SetEvent(a_gone);
  if (b != NULL && Wait(b_holds, "B to take over")) {
    EXPECT_EQ(ExitCodeOf(StartSelf("marker-c"), "C"), 0);
  }
  SetEvent(c_done);
  EXPECT_EQ(ExitCodeOf(b, "B"), 0);
  return Finish("marker");
}

/* ---- acquire: the whole sequence on the simulated card ---- */

/* The counter signal: word n since the stream began is n mod 65536. */
uint16_t CheckCounter(const uint16_t *words, uint32_t count, uint16_t first, int line) {
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t want = (uint16_t)(first + i);
    if (words[i] != want) {
      Fail(line, "counter word", words[i], want);
      printf("  at word %lu of the buffer\n", (unsigned long)i);
      return (uint16_t)(words[i] + 1);
    }
  }
  return (uint16_t)(first + count);
}

void Identity(Api *api, CardRecord *record) {
  uint8_t pattern[32];
  uint8_t block[3] = {0x11, 0x22, 0x33};
  for (int i = 0; i < 32; ++i) pattern[i] = (uint8_t)(0xA0 + i);
  memcpy(record->EepromArea, pattern, sizeof pattern);
  EXPECT_EQ(api->WriteEEPArea(record), ResOk);
  memset(record->EepromArea, 0, sizeof record->EepromArea);
  EXPECT_EQ(api->ReadEEPArea(record), ResOk);
  EXPECT_EQ(memcmp(record->EepromArea, pattern, sizeof pattern), 0);

  record->SerialNumber = 777;
  EXPECT_EQ(api->SetSerialNo(record), ResOk);
  record->SerialNumber = 0;
  EXPECT_EQ(api->InitCard(record), ResOk);
  EXPECT_EQ(record->SerialNumber, 777);
  EXPECT_EQ(memcmp(record->EepromArea, pattern, sizeof pattern), 0);

  record->PortOutput = 0x5A;
  EXPECT_EQ(api->WriteDataPort(record), ResOk);
  EXPECT_EQ(api->WriteNDataToPort(sizeof block, block, 1), ResOk);
  EXPECT_EQ(api->ReadDataPort(record), ResOk);
  record->RegAddress = 0x10;
  EXPECT_EQ(api->ReadRegisters(record), ResOk);
}

static int ScenarioAcquire(void) {
  Api api;
  CardRecord record;
  void *handle = NULL;
  Simulate("gen=2,highspeed=1,serial=305419896,firmware=2.5,signal=counter,pace=free");
  if (!Load(&api, "KVQUSBLib.dll")) return Finish("acquire");
  memset(&record, 0, sizeof record);

  EXPECT_EQ(api.InitCard(&record), ResOk);
  EXPECT_STREQ(record.DriverName, SECOND_GENERATION_TEXT);
  EXPECT_EQ(record.LibraryVersion, KVQUSB_EXPECTED_VERSION);
  EXPECT_EQ(record.SerialNumber, 305419896u);
  EXPECT_EQ(record.DriverInfo, KVQUSB_SIMULATED_DRIVER_INFO);
  EXPECT_EQ(record.FirmwareVersion, 0x02050000u);
  EXPECT_EQ(record.Link.V2.HighSpeed, 1);
  EXPECT_EQ(record.MaxPacketSize, 512);
  EXPECT_EQ(record.PacketSize, 512);

  Identity(&api, &record);

  EXPECT_EQ(api.SetOptimalAcqParameters(&record), ResOk);
  EXPECT_EQ(record.BufferLength, 1048576u);
  EXPECT_EQ(record.FrameLength, 1);
  EXPECT_EQ(api.SetParameters(&record), ResOk);
  EXPECT_TRUE(record.ActualFrequency == 6000000.0);
  EXPECT_TRUE(record.BufferRate == 5.7220458984375);

  uint16_t *samples = (uint16_t *)api.AllocateMemBufG(&handle, (int32_t)record.BufferLength);
  EXPECT_TRUE(samples != NULL);
  if (samples == NULL) return Finish("acquire");

  EXPECT_EQ(api.StartAcquisition(&record), ResOk);
  EXPECT_EQ(api.InitCard(&record), ResTransferStarted); /* refused while running */
  EXPECT_EQ(api.SetParameters(&record), ResTransferStarted);
  uint16_t next = 0;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(api.GetBuf(samples), ResOk);
    next = CheckCounter(samples, record.BufferLength, next, __LINE__);
  }
  EXPECT_EQ(api.GetLastBuf(samples), ResOk);
  CheckCounter(samples, record.BufferLength, samples[0], __LINE__); /* whole, wherever it starts */
  EXPECT_EQ(api.StopAcquisition(&record), ResOk);
  EXPECT_EQ(api.GetBuf(samples), ResTransferNotStarted);
  EXPECT_EQ(api.StopAcquisition(&record), ResTransferNotStarted);
  EXPECT_EQ(api.FreeMemBufG(handle), 1);

  /* The card is still there for the next run. */
  EXPECT_EQ(api.InitCard(&record), ResOk);
  Unload(&api);
  return Finish("acquire");
}

/* The first generation, paced in real time: the library's own waits run on
 * the system's tick count and sleep. */
static int ScenarioAcquireFirstGeneration(void) {
  Api api;
  CardRecord record;
  void *handle = NULL;
  Simulate("gen=1,highspeed=0,signal=counter,pace=realtime");
  if (!Load(&api, "KVQUSBLib.dll")) return Finish("acquire-gen1");
  memset(&record, 0, sizeof record);

  EXPECT_EQ(api.InitCard(&record), ResOk);
  EXPECT_STREQ(record.DriverName, FIRST_GENERATION_TEXT);
  EXPECT_EQ(record.Link.HighSpeed, 0);
  EXPECT_EQ(record.MaxPacketSize, 511);

  record.SamplingFrequency = 44100;
  record.FrameLength = 1;
  EXPECT_EQ(api.SetOptimalAcqParameters(&record), ResOk);
  EXPECT_EQ(record.PacketSize, 45);
  EXPECT_EQ(record.BufferLength, 2790u);
  EXPECT_EQ(api.SetParameters(&record), ResOk);

  uint16_t *samples = (uint16_t *)api.AllocateMemBufG(&handle, (int32_t)record.BufferLength);
  EXPECT_TRUE(samples != NULL);
  if (samples == NULL) return Finish("acquire-gen1");
  DWORD before = GetTickCount();
  EXPECT_EQ(api.StartAcquisition(&record), ResOk);
  EXPECT_TRUE(GetTickCount() - before >= 250); /* the first generation's settling wait */
  uint16_t next = 0;
  for (int i = 0; i < 4; ++i) {
    ResultCode result = api.GetBuf(samples);
    EXPECT_EQ(result, ResOk);
    if (result == ResOk) next = CheckCounter(samples, record.BufferLength, next, __LINE__);
  }
  EXPECT_EQ(api.StopAcquisition(&record), ResOk);
  EXPECT_EQ(api.FreeMemBufG(handle), 1);
  Unload(&api);
  return Finish("acquire-gen1");
}

/* A client in another language sets the variable with SetEnvironmentVariable,
 * which the C runtime's own copy of the environment does not see; the
 * library still does, at its first card search. */
static int ScenarioProcessEnvironment(void) {
  Api api;
  CardRecord record;
  Simulate(NULL);
  EXPECT_TRUE(SetEnvironmentVariableA("KVQUSB_SIMULATE", "gen=1"));
  EXPECT_TRUE(getenv("KVQUSB_SIMULATE") == NULL);
  if (!Load(&api, "KVQUSBLib.dll")) return Finish("process-environment");
  memset(&record, 0, sizeof record);
  EXPECT_EQ(api.InitCard(&record), ResOk);
  EXPECT_STREQ(record.DriverName, FIRST_GENERATION_TEXT);
  Unload(&api);

  /* And taken away the same way, it is gone, though the runtime's copy holds it. */
  Simulate("gen=2");
  EXPECT_TRUE(SetEnvironmentVariableA("KVQUSB_SIMULATE", NULL));
  EXPECT_TRUE(getenv("KVQUSB_SIMULATE") != NULL);
  if (!Load(&api, "KVQUSBLib.dll")) return Finish("process-environment");
  EXPECT_EQ(api.InitCard(&record), ResNotConnected);
  Unload(&api);
  return Finish("process-environment");
}

/* Loads the DLL on the simulated card with a trace and leaves an acquisition
 * running; returns 0 when that could not be done. */
static int StartTracedAcquisition(Api *api, const char *trace, void **handle) {
  CardRecord record;
  char setting[400];
  DeleteFileA(trace);
  snprintf(setting, sizeof setting, "gen=2,signal=counter,pace=free,trace=%s", trace);
  Simulate(setting);
  if (!Load(api, "KVQUSBLib.dll")) return 0;
  memset(&record, 0, sizeof record);
  EXPECT_EQ(api->InitCard(&record), ResOk);
  EXPECT_EQ(api->SetOptimalAcqParameters(&record), ResOk);
  EXPECT_EQ(api->SetParameters(&record), ResOk);
  void *samples = api->AllocateMemBufG(handle, (int32_t)record.BufferLength);
  EXPECT_EQ(api->StartAcquisition(&record), ResOk);
  EXPECT_EQ(api->GetBuf(samples), ResOk);
  return failures == 0;
}

/* After the buffer request, the trace must show the stream ended and the
 * three pipes closed: the library stopped the card on its way out. */
static void ExpectStoppedInTrace(const char *trace) {
  FILE *file = fopen(trace, "r");
  EXPECT_TRUE(file != NULL);
  if (file == NULL) return;
  char line[1024];
  int stream_ends = 0, closes = 0, after_buffer = 0;
  while (fgets(line, sizeof line, file) != NULL) {
    if (strstr(line, "IOCTL_READ_BUFFER") != NULL) after_buffer = 1;
    if (after_buffer && strstr(line, "IOCTL_STREAM_END") != NULL) ++stream_ends;
    if (after_buffer && strncmp(line, "close ", 6) == 0) ++closes;
  }
  fclose(file);
  EXPECT_EQ(stream_ends, 1);
  EXPECT_EQ(closes, 3);
}

/* Unloading while an acquisition runs stops the card: the detach handler
 * sends the stop sequence. */
static int ScenarioUnloadWhileAcquiring(const char *trace) {
  Api api;
  void *handle = NULL;
  if (StartTracedAcquisition(&api, trace, &handle)) {
    Unload(&api); /* no stop: the library must do it */
    GlobalFree((HGLOBAL)handle);
    ExpectStoppedInTrace(trace);
  }
  return Finish("unload-acquiring");
}

/* A client that just ends while acquiring, as many do: the process's exit
 * still runs the detach handler. */
static int ScenarioExitWhileAcquiringChild(const char *trace) {
  Api api;
  void *handle = NULL;
  if (!StartTracedAcquisition(&api, trace, &handle)) return Finish("exit-acquiring-child");
  fflush(stdout);
  ExitProcess(0);
}

static int ScenarioExitWhileAcquiring(const char *trace) {
  char arguments[MAX_PATH + 32];
  snprintf(arguments, sizeof arguments, "exit-acquiring-child %s", trace);
  EXPECT_EQ(ExitCodeOf(StartSelf(arguments), "the exiting client"), 0);
  ExpectStoppedInTrace(trace);
  return Finish("exit-acquiring");
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  const char *scenario = argc > 1 ? argv[1] : "";
  if (strcmp(scenario, "exports") == 0) return ScenarioExports();
  if (strcmp(scenario, "messages") == 0) return ScenarioMessages();
  if (strcmp(scenario, "version") == 0) return ScenarioVersion();
  if (strcmp(scenario, "namesake") == 0) return ScenarioNamesake();
  if (strcmp(scenario, "library-version") == 0 && argc == 4) {
    return ScenarioLibraryVersion(argv[2], (uint32_t)strtoul(argv[3], NULL, 0));
  }
  if (strcmp(scenario, "no-card") == 0) return ScenarioNoCard();
  if (strcmp(scenario, "memory") == 0) return ScenarioMemory();
  if (strcmp(scenario, "marker") == 0) return ScenarioMarker();
  if (strcmp(scenario, "marker-b") == 0 && argc == 3) return ScenarioMarkerB(argv[2]);
  if (strcmp(scenario, "marker-c") == 0) return ScenarioMarkerC();
  if (strcmp(scenario, "acquire") == 0) return ScenarioAcquire();
  if (strcmp(scenario, "acquire-gen1") == 0) return ScenarioAcquireFirstGeneration();
  if (strcmp(scenario, "process-environment") == 0) return ScenarioProcessEnvironment();
  if (strcmp(scenario, "unload-acquiring") == 0 && argc == 3) {
    return ScenarioUnloadWhileAcquiring(argv[2]);
  }
  if (strcmp(scenario, "exit-acquiring") == 0 && argc == 3) {
    return ScenarioExitWhileAcquiring(argv[2]);
  }
  if (strcmp(scenario, "exit-acquiring-child") == 0 && argc == 3) {
    return ScenarioExitWhileAcquiringChild(argv[2]);
  }
  int driver = DriverScenario(argc, argv);
  if (driver >= 0) return driver;
  printf("usage: kvq_ordinal_client exports|messages|version|namesake|no-card|memory|marker|acquire|"
         "acquire-gen1|process-environment|library-version PATH VERSION|\n"
         "unload-acquiring TRACE|exit-acquiring TRACE\n");
  return 2;
}
