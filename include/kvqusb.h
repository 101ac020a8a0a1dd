/* kvqusb: access library for the KVQ USB A/D data-acquisition card.
 *
 * One flat C interface for both card generations (V1.x and V2.x). Every call
 * that talks to the card or checks parameters answers with a ResultCode; the
 * message of a code comes from KVQUSB_GetErrMessage. The library is called from
 * one thread at a time.
 */
#ifndef KVQUSB_H
#define KVQUSB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calling convention: __stdcall on 32-bit Windows, the platform's default
 * elsewhere. */
#if defined(_WIN32) && !defined(_WIN64)
#define KVQUSB_CALL __stdcall
#else
#define KVQUSB_CALL
#endif

/* Export macro: the Windows DLL exports through its module-definition file, so
 * the library's own build needs no attribute there; clients import. */
#if defined(_WIN32)
#if defined(KVQUSB_BUILDING_LIBRARY)
#define KVQUSB_API
#else
#define KVQUSB_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define KVQUSB_API __attribute__((visibility("default")))
#else
#define KVQUSB_API
#endif

/* Result of every call that talks to the card or checks parameters: 0 for
 * success, 1 to 19 below, or a card status byte passed through (up to 255). */
typedef int32_t ResultCode;

enum {
  ResOk = 0,
  ResNotConnected = 1,
  ResOtherProcess = 2,
  ResUnknownCode = 3,
  ResDriverFatal = 4,
  ResTransferStarted = 5,
  ResCardRemoved = 6,
  ResTransferNotStarted = 7,
  ResBadParameter = 8,
  ResCardRemovedAlt = 9,
  ResBadCommand = 10,
  ResIoError = 11,
  ResBufferOverwritten = 12,
  ResBadFrequency = 13,
  ResBadFrameLength = 14,
  ResBadPacketSize = 15,
  ResBadBufferLength = 16,
  ResBufferNotReady = 17,
  ResParametersChanged = 18,
  ResStreamTooBig = 19
};

/* DriverInfo of the simulated card built into the library ("SIM" in the top
 * three bytes): no real card's driver reports it, so a client can tell that
 * it is talking to the simulation. */
#define KVQUSB_SIMULATED_DRIVER_INFO 0x53494D00u

/* Bytes 16 to 19 of the record. A first-generation card uses them as one
 * 32-bit high-speed word; a second-generation card as four bytes. */
typedef union KvqLinkWord {
  uint32_t HighSpeed; /* first generation: the driver's second info word */
  struct {
    uint8_t HighSpeed;     /* low byte of the driver's second info word */
    uint8_t StreamFlags;   /* bit 2: halve the stream; bit 3: frame of 2 */
    uint8_t StreamOption1; /* sent to the card unchanged */
    uint8_t StreamOption2; /* sent to the card unchanged */
  } V2;
} KvqLinkWord;

#pragma pack(push, 1)
/* The record exchanged with the library. Byte-packed and little-endian; on a
 * 32-bit build it is 120 bytes. On a 64-bit build the pointer in field 0 is
 * 8 bytes wide and every later field moves by 4 (124 bytes). */
typedef struct CardRecord {
  const char *DriverName;   /* Windows-1252 text owned by the library */
  uint32_t LibraryVersion;  /* a.b.c.d packed one byte per part, a on top */
  uint32_t DriverInfo;      /* the driver's first info word */
  uint32_t FirmwareVersion; /* major in bits 24-31, minor in bits 16-23 */
  KvqLinkWord Link;         /* HighSpeed, or the second generation's bytes */
  uint16_t MaxPacketSize;   /* samples: 511, or 512 on a high-speed link */
  uint32_t SerialNumber;
  uint8_t EepromArea[32];
  uint16_t FrameLength;     /* samples per frame */
  uint32_t BufferLength;    /* samples per buffer (2 bytes each) */
  uint16_t PacketSize;      /* samples per USB packet */
  double SamplingFrequency; /* requested, Hz */
  double ActualFrequency;   /* what the card will really use, Hz */
  double BufferRate;        /* buffers per second */
  uint8_t PortInput;
  uint8_t PortOutput;
  uint32_t CardCount1;
  uint32_t DriverCount1;
  uint32_t CardCount2;
  uint32_t DriverCount2;
  uint32_t RegAddress;
  uint32_t RegWord;
  uint32_t RegByte;
} CardRecord;
#pragma pack(pop)

/* Ordinals of the Windows DLL are given on the left. */
/*  1 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_InitCard(CardRecord *record);
/*  2 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_SetSerialNo(CardRecord *record);
/*  3 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_StartAcquisition(CardRecord *record);
/*  4 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_StopAcquisition(CardRecord *record);
/*  5 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_GetBuf(void *buffer);
/*  6 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_GetLastBuf(void *buffer);
/*  7 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_SetParameters(CardRecord *record);
/*  8 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_SetOptimalAcqParameters(CardRecord *record);
/*  9 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_WriteDataPort(CardRecord *record);
/* 10 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_WriteNDataToPort(uint32_t count, const uint8_t *data,
                                                                   uint8_t port);
/* 11 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_ReadDataPort(CardRecord *record);
/* 12 */ KVQUSB_API void *KVQUSB_CALL AllocateMemBufG(void **handle, int32_t sample_count);
/* 13 */ KVQUSB_API int32_t KVQUSB_CALL FreeMemBufG(void *handle);
/* 14 */ KVQUSB_API const char *KVQUSB_CALL KVQUSB_GetErrMessage(int32_t code);
/* 15 */ KVQUSB_API uint32_t KVQUSB_CALL ZEV_GetFVersion(const char *file_name);
/* 16 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_ReadRegisters(CardRecord *record);
/* 17 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_WriteEEPArea(CardRecord *record);
/* 18 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_ReadEEPArea(CardRecord *record);

/* ---- Several cards, and who holds the library ----------------------------
 * Four additions to the eighteen functions above (Windows ordinals 19 to 22):
 * listing the cards, choosing one, and naming the process that holds the
 * machine-wide marker when KVQUSB_InitCard answers 2. A client that must also
 * run with a library older than these looks them up at run time (dlsym,
 * GetProcAddress); kvqusb.hpp and the Python package do, and say that
 * choosing needs a newer library when they are missing. */

#define KVQUSB_PATH_CHARS 257   /* a device path and its terminator */
#define KVQUSB_TEXT_CHARS 512   /* a text of the library and its terminator */
#define KVQUSB_PROGRAM_CHARS 64 /* a program name and its terminator */

/* What a listed card's State says. */
enum {
  KvqCardUsable = 0,       /* it answered: HighSpeed, SerialNumber, FirmwareVersion are its own */
  KvqCardNoAccess = 1,     /* this user may not open it; Why names the udev rule or group */
  KvqCardBusy = 2,         /* another program holds its interface; Why names it where it can */
  KvqCardOpenHere = 3,     /* this process has it open (an acquisition runs): not asked */
  KvqCardNoAnswer = 4,     /* it was opened but did not answer; Why says what failed */
  KvqCardOtherProcess = 5  /* another process has the library loaded: the card was not touched */
};

#pragma pack(push, 1)
/* One card on the bus (or the simulated card), as KVQUSB_ListCards finds it. */
typedef struct KvqCardEntry {
  char Path[KVQUSB_PATH_CHARS]; /* its device path, zero-terminated */
  uint8_t Generation;           /* 1: V1.x, 2: V2.x */
  uint8_t State;                /* KvqCardUsable ... KvqCardOtherProcess */
  uint8_t HighSpeed;            /* 1 high speed, 0 full speed (usable cards) */
  uint32_t SerialNumber;        /* usable cards */
  uint32_t FirmwareVersion;     /* packed as in CardRecord (usable cards) */
  uint32_t HolderPid;           /* Busy, OtherProcess: that process; 0 when it can't be told */
  char Why[KVQUSB_TEXT_CHARS];  /* "" for a usable card, else why not, with the fix (ASCII) */
} KvqCardEntry;

/* The process that holds the machine-wide marker. */
typedef struct KvqProcessInfo {
  uint32_t Pid;                        /* 0: it can't be told which process */
  char Program[KVQUSB_PROGRAM_CHARS];  /* its program name; "" when unknown */
  char Text[KVQUSB_TEXT_CHARS];        /* "process 1234 (python3)" or "an unknown process" */
} KvqProcessInfo;
#pragma pack(pop)

/* Every card present, in the order KVQUSB_InitCard's search meets them: up to
 * `capacity` entries into `entries` (null when capacity is 0) and the number
 * present into *count, which may exceed capacity (call again with more room).
 * Usable while an acquisition runs; its card is listed as KvqCardOpenHere.
 * 0; 8 (ResBadParameter) for a null count, or null entries with a capacity. */
/* 19 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_ListCards(KvqCardEntry *entries,
                                                          uint32_t capacity, uint32_t *count);
/* From now on KVQUSB_InitCard, and every call that has to locate the card,
 * takes only the card at `device_path` (as KVQUSB_ListCards gives it); null
 * or "" goes back to the search for a V1.x card, then a V2.x card. 0 when
 * that card is present now; 1 (ResNotConnected) when it is not: the choice
 * stays, and locating answers 1 until it is there (never another card);
 * 8 for a path that is no card's; 5 while an acquisition runs. */
/* 20 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_ChooseCard(const char *device_path);
/* As KVQUSB_ChooseCard, for the card whose serial number this is, wherever it
 * is plugged in (each card present is asked). 0 when it is present now; 1
 * when not (the choice stays); 2 (ResOtherProcess) when another process has
 * the library loaded, so the cards are not asked (the choice stays); 5 while
 * an acquisition runs. */
/* 21 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_ChooseCardBySerial(uint32_t serial_number);
/* Which process holds the machine-wide marker (the one that makes
 * KVQUSB_InitCard answer 2): its PID and program name as the marker records
 * them, named only when that process really holds the marker; otherwise Pid 0
 * and "an unknown process" (a marker taken by an older library, by another
 * user's process, or on Windows). 0; 8 for a null pointer. */
/* 22 */ KVQUSB_API ResultCode KVQUSB_CALL KVQUSB_GetOtherProcess(KvqProcessInfo *process);

#ifdef __cplusplus
}
#endif

#endif /* KVQUSB_H */
