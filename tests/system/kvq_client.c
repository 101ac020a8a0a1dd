/* kvq_client: a scriptable client of the built library, for tests that need
 * real processes.
 *
 *   kvq_client LIBRARY COMMAND [ARG...] [COMMAND [ARG...]]...
 *
 * Loads LIBRARY with dlopen, resolves every export by name and runs the
 * commands in order, each printing one line that starts with its own name.
 * All calls share one CardRecord, as a client program would. Output is
 * flushed after every line, so a test may read it while the client waits.
 *
 * Exit status: 0 when every command ran, 1 when the library cannot be
 * loaded or lacks an export, 2 for a bad command line, 3 when wait-file
 * timed out.
 *
 * To add a command, write a handler and add it to the table at the end.
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kvqusb.h"

/* --- The library ------------------------------------------------------- */

static struct {
  const char *path;
  void *handle;
  ResultCode(KVQUSB_CALL *InitCard)(CardRecord *);
  ResultCode(KVQUSB_CALL *SetSerialNo)(CardRecord *);
  ResultCode(KVQUSB_CALL *StartAcquisition)(CardRecord *);
  ResultCode(KVQUSB_CALL *StopAcquisition)(CardRecord *);
  ResultCode(KVQUSB_CALL *GetBuf)(void *);
  ResultCode(KVQUSB_CALL *GetLastBuf)(void *);
  ResultCode(KVQUSB_CALL *SetParameters)(CardRecord *);
  ResultCode(KVQUSB_CALL *SetOptimalAcqParameters)(CardRecord *);
  ResultCode(KVQUSB_CALL *WriteDataPort)(CardRecord *);
  ResultCode(KVQUSB_CALL *WriteNDataToPort)(uint32_t, const uint8_t *, uint8_t);
  ResultCode(KVQUSB_CALL *ReadDataPort)(CardRecord *);
  void *(KVQUSB_CALL *AllocateMemBufG)(void **, int32_t);
  int32_t(KVQUSB_CALL *FreeMemBufG)(void *);
  const char *(KVQUSB_CALL *GetErrMessage)(int32_t);
  uint32_t(KVQUSB_CALL *GetFVersion)(const char *);
  ResultCode(KVQUSB_CALL *ReadRegisters)(CardRecord *);
  ResultCode(KVQUSB_CALL *WriteEEPArea)(CardRecord *);
  ResultCode(KVQUSB_CALL *ReadEEPArea)(CardRecord *);
  ResultCode(KVQUSB_CALL *ListCards)(KvqCardEntry *, uint32_t, uint32_t *);
  ResultCode(KVQUSB_CALL *ChooseCard)(const char *);
  ResultCode(KVQUSB_CALL *ChooseCardBySerial)(uint32_t);
  ResultCode(KVQUSB_CALL *GetOtherProcess)(KvqProcessInfo *);
} lib;

static CardRecord record;

static int Resolve(void *slot, const char *name) {
  void *symbol = dlsym(lib.handle, name);
  if (symbol == NULL) {
    fprintf(stderr, "kvq_client: %s has no export %s\n", lib.path, name);
    return 0;
  }
  memcpy(slot, &symbol, sizeof symbol);
  return 1;
}

static int Load(void) {
  lib.handle = dlopen(lib.path, RTLD_NOW | RTLD_LOCAL);
  if (lib.handle == NULL) {
    fprintf(stderr, "kvq_client: %s\n", dlerror());
    return 0;
  }
  return Resolve(&lib.InitCard, "KVQUSB_InitCard") &&
         Resolve(&lib.SetSerialNo, "KVQUSB_SetSerialNo") &&
         Resolve(&lib.StartAcquisition, "KVQUSB_StartAcquisition") &&
         Resolve(&lib.StopAcquisition, "KVQUSB_StopAcquisition") &&
         Resolve(&lib.GetBuf, "KVQUSB_GetBuf") && Resolve(&lib.GetLastBuf, "KVQUSB_GetLastBuf") &&
         Resolve(&lib.SetParameters, "KVQUSB_SetParameters") &&
         Resolve(&lib.SetOptimalAcqParameters, "KVQUSB_SetOptimalAcqParameters") &&
         Resolve(&lib.WriteDataPort, "KVQUSB_WriteDataPort") &&
         Resolve(&lib.WriteNDataToPort, "KVQUSB_WriteNDataToPort") &&
         Resolve(&lib.ReadDataPort, "KVQUSB_ReadDataPort") &&
         Resolve(&lib.AllocateMemBufG, "AllocateMemBufG") &&
         Resolve(&lib.FreeMemBufG, "FreeMemBufG") &&
         Resolve(&lib.GetErrMessage, "KVQUSB_GetErrMessage") &&
         Resolve(&lib.GetFVersion, "ZEV_GetFVersion") &&
         Resolve(&lib.ReadRegisters, "KVQUSB_ReadRegisters") &&
         Resolve(&lib.WriteEEPArea, "KVQUSB_WriteEEPArea") &&
         Resolve(&lib.ReadEEPArea, "KVQUSB_ReadEEPArea") &&
         Resolve(&lib.ListCards, "KVQUSB_ListCards") &&
         Resolve(&lib.ChooseCard, "KVQUSB_ChooseCard") &&
         Resolve(&lib.ChooseCardBySerial, "KVQUSB_ChooseCardBySerial") &&
         Resolve(&lib.GetOtherProcess, "KVQUSB_GetOtherProcess");
}

/* --- Output and arguments ---------------------------------------------- */

static void Line(const char *format, ...) __attribute__((format(printf, 1, 2)));

static void Line(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  putchar('\n');
  fflush(stdout);
}

/* A decimal or 0x-prefixed integer, or exit 2. */
static long long Number(const char *text) {
  char *end = NULL;
  errno = 0;
  long long value = strtoll(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') {
    fprintf(stderr, "kvq_client: not a number: %s\n", text);
    exit(2);
  }
  return value;
}

static void SleepMillis(long long millis) {
  struct timespec pause = {(time_t)(millis / 1000), (long)(millis % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

static void PrintHex(char *out, const uint8_t *bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  out[2 * count] = '\0';
}

static void NeedLoaded(const char *command) {
  if (lib.handle != NULL) return;
  fprintf(stderr, "kvq_client: %s: the library is not loaded\n", command);
  exit(2);
}

/* --- Commands: each gets its arguments and prints one line ------------- */

/* init: KVQUSB_InitCard; prints its result. */
static void CmdInit(char **args) {
  (void)args;
  NeedLoaded("init");
  Line("init %d", (int)lib.InitCard(&record));
}

/* busy: whether this process is refused because another holds the library
 * (KVQUSB_InitCard answers 2); prints 1 or 0 and the result. */
static void CmdBusy(char **args) {
  (void)args;
  NeedLoaded("busy");
  ResultCode r = lib.InitCard(&record);
  Line("busy %d %d", r == ResOtherProcess ? 1 : 0, (int)r);
}

/* readeep: KVQUSB_ReadEEPArea; the result, and the area on success. */
static void CmdReadEep(char **args) {
  char hex[2 * sizeof record.EepromArea + 1];
  (void)args;
  NeedLoaded("readeep");
  ResultCode r = lib.ReadEEPArea(&record);
  PrintHex(hex, record.EepromArea, sizeof record.EepromArea);
  if (r == ResOk) {
    Line("readeep 0 %s", hex);
  } else {
    Line("readeep %d", (int)r);
  }
}

/* record: the identity fields of the shared record. */
static void CmdRecord(char **args) {
  char hex[2 * sizeof record.EepromArea + 1];
  (void)args;
  PrintHex(hex, record.EepromArea, sizeof record.EepromArea);
  Line("record LibraryVersion=0x%08x DriverInfo=0x%08x FirmwareVersion=0x%08x "
       "HighSpeed=0x%08x MaxPacketSize=%u SerialNumber=%u PacketSize=%u EepromArea=%s",
       (unsigned)record.LibraryVersion, (unsigned)record.DriverInfo,
       (unsigned)record.FirmwareVersion, (unsigned)record.Link.HighSpeed,
       (unsigned)record.MaxPacketSize, (unsigned)record.SerialNumber,
       (unsigned)record.PacketSize, hex);
}

/* version NAME: ZEV_GetFVersion. */
static void CmdVersion(char **args) {
  NeedLoaded("version");
  Line("version 0x%08x", (unsigned)lib.GetFVersion(args[0]));
}

/* message CODE: KVQUSB_GetErrMessage. */
static void CmdMessage(char **args) {
  NeedLoaded("message");
  Line("message %s", lib.GetErrMessage((int32_t)Number(args[0])));
}

/* unload: dlclose, which runs the library's unload handler. */
static void CmdUnload(char **args) {
  (void)args;
  NeedLoaded("unload");
  Line("unload %d", dlclose(lib.handle));
  lib.handle = NULL;
}

/* load: loads the library again after an unload. */
static void CmdLoad(char **args) {
  (void)args;
  if (lib.handle != NULL) {
    Line("load 0");
    return;
  }
  if (!Load()) exit(1);
  Line("load 0");
}

/* frequency HZ: the requested SamplingFrequency, one channel per frame. */
static void CmdFrequency(char **args) {
  record.SamplingFrequency = (double)Number(args[0]);
  record.FrameLength = 1;
  Line("frequency 0");
}

/* optimal: KVQUSB_SetOptimalAcqParameters. */
static void CmdOptimal(char **args) {
  (void)args;
  NeedLoaded("optimal");
  Line("optimal %d", (int)lib.SetOptimalAcqParameters(&record));
}

/* setparams: KVQUSB_SetParameters. */
static void CmdSetParams(char **args) {
  (void)args;
  NeedLoaded("setparams");
  Line("setparams %d", (int)lib.SetParameters(&record));
}

/* start: KVQUSB_StartAcquisition. */
static void CmdStart(char **args) {
  (void)args;
  NeedLoaded("start");
  Line("start %d", (int)lib.StartAcquisition(&record));
}

/* getbuf N: N buffers of BufferLength samples with KVQUSB_GetBuf; prints the
 * first result other than 0 (or 0) and how many buffers came. */
static void CmdGetBuf(char **args) {
  long long wanted = Number(args[0]);
  void *handle = NULL;
  void *buffer;
  ResultCode r = ResOk;
  long long got = 0;
  NeedLoaded("getbuf");
  buffer = lib.AllocateMemBufG(&handle, (int32_t)record.BufferLength);
  if (buffer == NULL) {
    Line("getbuf -1 0");
    return;
  }
  while (got < wanted && (r = lib.GetBuf(buffer)) == ResOk) ++got;
  lib.FreeMemBufG(handle);
  Line("getbuf %d %lld", (int)r, got);
}

/* stop: KVQUSB_StopAcquisition; the result and the four counters. */
static void CmdStop(char **args) {
  (void)args;
  NeedLoaded("stop");
  ResultCode r = lib.StopAcquisition(&record);
  Line("stop %d %u %u %u %u", (int)r, (unsigned)record.CardCount1, (unsigned)record.DriverCount1,
       (unsigned)record.CardCount2, (unsigned)record.DriverCount2);
}

/* touch PATH: creates PATH (a signal to the test). */
static void CmdTouch(char **args) {
  int fd = open(args[0], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  Line("touch %d", fd >= 0 ? 0 : errno);
}

/* wait-file PATH: waits until PATH exists, at most 20 s; exit 3 when it
 * does not come. */
static void CmdWaitFile(char **args) {
  struct stat info;
  for (long long waited = 0; stat(args[0], &info) != 0; waited += 5) {
    if (waited >= 20000) {
      fprintf(stderr, "kvq_client: no %s\n", args[0]);
      exit(3);
    }
    SleepMillis(5);
  }
  Line("wait-file 0");
}

/* sleep MS */
static void CmdSleep(char **args) {
  SleepMillis(Number(args[0]));
  Line("sleep 0");
}

/* echo TEXT */
static void CmdEcho(char **args) { Line("echo %s", args[0]); }

/* exit-now: ends the process at once, without unloading the library (as a
 * crash would, but with status 0). */
static void CmdExitNow(char **args) {
  (void)args;
  Line("exit-now");
  _exit(0);
}

/* pid: this process's PID. */
static void CmdPid(char **args) {
  (void)args;
  Line("pid %ld", (long)getpid());
}

/* holder: KVQUSB_GetOtherProcess; the result, the PID and the text. */
static void CmdHolder(char **args) {
  KvqProcessInfo holder;
  (void)args;
  NeedLoaded("holder");
  memset(&holder, 0xAB, sizeof holder);
  ResultCode r = lib.GetOtherProcess(&holder);
  Line("holder %d %u %s|%s", (int)r, (unsigned)holder.Pid, holder.Program, holder.Text);
}

/* list: KVQUSB_ListCards; the result and count, then one line per card:
 * "card PATH GENERATION STATE SERIAL HOLDER|WHY". */
static void CmdList(char **args) {
  KvqCardEntry cards[8];
  uint32_t count = 0;
  (void)args;
  NeedLoaded("list");
  ResultCode r = lib.ListCards(cards, 8, &count);
  Line("list %d %u", (int)r, (unsigned)count);
  for (uint32_t i = 0; r == ResOk && i < count && i < 8; ++i) {
    Line("card %s %u %u %u %u|%s", cards[i].Path, (unsigned)cards[i].Generation,
         (unsigned)cards[i].State, (unsigned)cards[i].SerialNumber, (unsigned)cards[i].HolderPid,
         cards[i].Why);
  }
}

/* choose PATH ("-" for none): KVQUSB_ChooseCard. */
static void CmdChoose(char **args) {
  NeedLoaded("choose");
  Line("choose %d", (int)lib.ChooseCard(strcmp(args[0], "-") == 0 ? NULL : args[0]));
}

/* choose-serial N: KVQUSB_ChooseCardBySerial. */
static void CmdChooseSerial(char **args) {
  NeedLoaded("choose-serial");
  Line("choose-serial %d", (int)lib.ChooseCardBySerial((uint32_t)Number(args[0])));
}

struct Command {
  const char *name;
  int arguments;
  void (*run)(char **args);
};

static const struct Command kCommands[] = {
    {"init", 0, CmdInit},       {"busy", 0, CmdBusy},         {"readeep", 0, CmdReadEep},
    {"record", 0, CmdRecord},   {"version", 1, CmdVersion},   {"message", 1, CmdMessage},
    {"unload", 0, CmdUnload},   {"load", 0, CmdLoad},         {"touch", 1, CmdTouch},
    {"wait-file", 1, CmdWaitFile}, {"sleep", 1, CmdSleep},    {"echo", 1, CmdEcho},
    {"exit-now", 0, CmdExitNow},
    {"frequency", 1, CmdFrequency}, {"optimal", 0, CmdOptimal}, {"setparams", 0, CmdSetParams},
    {"start", 0, CmdStart},     {"getbuf", 1, CmdGetBuf},     {"stop", 0, CmdStop},
    {"pid", 0, CmdPid},         {"holder", 0, CmdHolder},     {"list", 0, CmdList},
    {"choose", 1, CmdChoose},   {"choose-serial", 1, CmdChooseSerial},
};

static const struct Command *Find(const char *name) {
  for (size_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; ++i) {
    if (strcmp(kCommands[i].name, name) == 0) return &kCommands[i];
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: kvq_client LIBRARY COMMAND [ARG...]...\n");
    return 2;
  }
  lib.path = argv[1];
  /* Check the whole command line before anything runs. */
  for (int i = 2; i < argc;) {
    const struct Command *command = Find(argv[i]);
    if (command == NULL || i + command->arguments > argc - 1) {
      fprintf(stderr, "kvq_client: bad command at '%s'\n", argv[i]);
      return 2;
    }
    i += 1 + command->arguments;
  }
  if (!Load()) return 1;
  for (int i = 2; i < argc;) {
    const struct Command *command = Find(argv[i]);
    command->run(argv + i + 1);
    i += 1 + command->arguments;
  }
  return 0;
}
