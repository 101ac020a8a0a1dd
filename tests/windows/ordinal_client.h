/* What the by-ordinal client's scenarios share: the export table, the
 * checks and the helpers for processes and events. */
#ifndef KVQ_ORDINAL_CLIENT_H
#define KVQ_ORDINAL_CLIENT_H

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kvqusb.h"

typedef ResultCode(KVQUSB_CALL *RecordFn)(CardRecord *);
typedef ResultCode(KVQUSB_CALL *BufferFn)(void *);
typedef ResultCode(KVQUSB_CALL *WriteNFn)(uint32_t, const uint8_t *, uint8_t);
typedef void *(KVQUSB_CALL *AllocateFn)(void **, int32_t);
typedef int32_t(KVQUSB_CALL *FreeFn)(void *);
typedef const char *(KVQUSB_CALL *MessageFn)(int32_t);
typedef uint32_t(KVQUSB_CALL *VersionFn)(const char *);

/* The export table by ordinal. */
typedef struct Api {
  HMODULE module;
  RecordFn InitCard;                /* 1 */
  RecordFn SetSerialNo;             /* 2 */
  RecordFn StartAcquisition;        /* 3 */
  RecordFn StopAcquisition;         /* 4 */
  BufferFn GetBuf;                  /* 5 */
  BufferFn GetLastBuf;              /* 6 */
  RecordFn SetParameters;           /* 7 */
  RecordFn SetOptimalAcqParameters; /* 8 */
  RecordFn WriteDataPort;           /* 9 */
  WriteNFn WriteNDataToPort;        /* 10 */
  RecordFn ReadDataPort;            /* 11 */
  AllocateFn AllocateMemBufG;       /* 12 */
  FreeFn FreeMemBufG;               /* 13 */
  MessageFn GetErrMessage;          /* 14 */
  VersionFn GetFVersion;            /* 15 */
  RecordFn ReadRegisters;           /* 16 */
  RecordFn WriteEEPArea;            /* 17 */
  RecordFn ReadEEPArea;             /* 18 */
} Api;

#define FIRST_GENERATION_TEXT "Windows\xae driver of KVQ USB V1.x A/D card"
#define SECOND_GENERATION_TEXT "Windows\xae driver of KVQ USB V2.x A/D card"

/* Failed checks so far in this process. */
extern int failures;
void Fail(int line, const char *what, long long got, long long want);

/* Loads the DLL at `path` and fetches all eighteen functions by ordinal.
 * Returns 0 (with a failure counted) when that cannot be done. */
int Load(Api *api, const char *path);
void Unload(Api *api);
/* Prints the scenario's verdict; the process's exit status. */
int Finish(const char *scenario);
/* A named manual-reset event "kvqusb-client-<tag>-<role>". */
HANDLE Event(const char *tag, const char *role);
/* Waits up to 60 s; a failure when it times out. */
int Wait(HANDLE handle, const char *what);
/* This program again, with `arguments`; its process handle or null. */
HANDLE StartSelf(const char *arguments);
/* Waits for the process and closes it; its exit code (1 when lost). */
int ExitCodeOf(HANDLE process, const char *what);
/* The counter signal: word n since the stream began is n mod 65536. Checks
 * `count` words from `first`; returns the word expected next. */
uint16_t CheckCounter(const uint16_t *words, uint32_t count, uint16_t first, int line);
/* Serial number, EEPROM area, data port and registers of a located card. */
void Identity(Api *api, CardRecord *record);
/* The simulated card's setting for the library loaded next; null switches
 * it off. */
void Simulate(const char *setting);

/* The scenarios through the test kernel driver (driver/driver_session.c);
 * -1 when `scenario` is none of them. */
int DriverScenario(int argc, char **argv);

#define EXPECT_EQ(got, want)                                                     \
  do {                                                                           \
    long long got_ = (long long)(got), want_ = (long long)(want);                \
    if (got_ != want_) Fail(__LINE__, #got " == " #want, got_, want_);           \
  } while (0)
#define EXPECT_TRUE(cond)                                    \
  do {                                                       \
    if (!(cond)) Fail(__LINE__, #cond, 0, 1);                \
  } while (0)
#define EXPECT_STREQ(got, want)                                                           \
  do {                                                                                    \
    const char *got_ = (got), *want_ = (want);                                            \
    if (got_ == NULL || strcmp(got_, want_) != 0) {                                       \
      ++failures;                                                                         \
      printf("FAIL line %d: %s: got \"%s\", want \"%s\"\n", __LINE__, #got,               \
             got_ ? got_ : "(null)", want_);                                              \
      fflush(stdout);                                                                     \
    }                                                                                     \
  } while (0)


#endif
