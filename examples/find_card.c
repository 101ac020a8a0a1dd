/* find_card: looks for the card and prints what it tells about itself.
 *
 *   KVQUSB_SIMULATE=1 find_card     (the built-in simulated card)
 *
 * A client of the public header: it calls KVQUSB_InitCard once and prints
 * the driver text, the library, firmware and serial numbers and the
 * EEPROM user area, or the message of the error.
 */
#include <stdint.h>
#include <stdio.h>

#include "kvqusb.h"

/* The Windows-1252 characters from 0x80 to 0x9F; 0 where the code page has
 * none. The rest of the upper half is Latin-1, the same code points. */
static const uint16_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

/* Prints Windows-1252 text as UTF-8 (the driver texts carry "®" as 0xAE). */
static void PrintWindows1252(const char *text) {
  for (const unsigned char *p = (const unsigned char *)text; *p != 0; ++p) {
    unsigned code = *p;
    if (code >= 0x80 && code < 0xA0) code = kWindows1252High[code - 0x80];
    if (code == 0) code = 0xFFFD; /* no such character */
    if (code < 0x80) {
      putchar((int)code);
    } else if (code < 0x800) {
      putchar((int)(0xC0 | (code >> 6)));
      putchar((int)(0x80 | (code & 0x3F)));
    } else {
      putchar((int)(0xE0 | (code >> 12)));
      putchar((int)(0x80 | ((code >> 6) & 0x3F)));
      putchar((int)(0x80 | (code & 0x3F)));
    }
  }
}

int main(void) {
  CardRecord card = {0};
  ResultCode result = KVQUSB_InitCard(&card);

  if (card.DriverName != NULL) {
    printf("Driver:           ");
    PrintWindows1252(card.DriverName);
    printf("\n");
  }
  printf("Library version:  %u.%u.%u.%u\n", (unsigned)(card.LibraryVersion >> 24),
         (unsigned)(card.LibraryVersion >> 16 & 0xFF), (unsigned)(card.LibraryVersion >> 8 & 0xFF),
         (unsigned)(card.LibraryVersion & 0xFF));
  if (result != ResOk) {
    printf("No card: %s (code %d)\n", KVQUSB_GetErrMessage(result), (int)result);
    return 1;
  }
  printf("Firmware version: %u.%u\n", (unsigned)(card.FirmwareVersion >> 24),
         (unsigned)(card.FirmwareVersion >> 16 & 0xFF));
  printf("Serial number:    %u\n", (unsigned)card.SerialNumber);
  /* A high-speed link is what allows the 512-sample packets. */
  printf("High speed:       %s (packets of up to %u samples)\n",
         card.MaxPacketSize == 512 ? "yes" : "no", (unsigned)card.MaxPacketSize);
  printf("EEPROM user area:");
  for (size_t i = 0; i < sizeof card.EepromArea; ++i) {
    printf("%s%02x", i % 16 == 0 ? "\n  " : " ", card.EepromArea[i]);
  }
  printf("\n");
  return 0;
}
