/* What the test kernel driver (kvqcard.sys) and the card process say to each
 * other: the inverted call that carries every client request on the card's
 * devices to the card process and its answer back.
 *
 * The card process opens the driver's control device (\\.\KvqCardHost),
 * takes the driver over with CARRIER_PRESENT (which cards it presents) and
 * keeps a CARRIER_NEXT request pending on it. When a client opens, closes or
 * sends a device-control request to one of a card's devices, the driver
 * completes a pending CARRIER_NEXT with a CarrierRequest that describes it and
 * holds the client's request. The card process serves it and sends a
 * CARRIER_ANSWER (a CarrierAnswer followed by the output bytes); the driver
 * then completes the client's request with that answer. Closes are told, not
 * answered.
 *
 * Shared by the driver (C, kernel mode) and the card process (C++); plain
 * fixed-size integers only.
 */
#ifndef KVQ_CARD_CARRIER_H
#define KVQ_CARD_CARRIER_H

/* The control device, as the driver names it and as the card process opens it. */
#define CARRIER_DEVICE_NAME L"\\Device\\KvqCardHost"
#define CARRIER_LINK_NAME L"\\DosDevices\\KvqCardHost"
#define CARRIER_WIN32_PATH "\\\\.\\KvqCardHost"

/* The devices of one card, in the object directory its interface links to:
 * the three pipes, and the device that stands for the interface path itself
 * (wine opens no device under a path with a name after it, so the directory
 * holds one device per name). */
#define CARRIER_DEVICE_FILE_NAME "DEVICE"
#define CARRIER_PIPE_DEVICE 3 /* the pipe number of the device file */

/* CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS) */
#define CARRIER_CODE(function) ((0x22u << 16) | ((function) << 2))
/* in: one 32-bit word, a bit per card (CARRIER_CARD_BIT) that is present.
 * The first from a file makes it the driver's card process. */
#define CARRIER_PRESENT CARRIER_CODE(0xA00u)
/* out: a CarrierRequest; pending until a client request comes. */
#define CARRIER_NEXT CARRIER_CODE(0xA01u)
/* in: a CarrierAnswer and its bytes. */
#define CARRIER_ANSWER CARRIER_CODE(0xA02u)

/* The cards the driver knows, by product ID: bit 0 the first generation
 * (00f1), bit 1 the second (00f3). */
#define CARRIER_CARD_BIT(product) ((product) == 0x00f1u ? 1u : (product) == 0x00f3u ? 2u : 0u)

/* IOCTL_GET_INFO's word 0 (the library's DriverInfo) through the test
 * driver: its own version word, not the simulated card's. */
#define CARRIER_DRIVER_INFO 0x0B0E0001u

enum CarrierKind { CARRIER_OPEN = 1, CARRIER_CLOSE = 2, CARRIER_CONTROL = 3 };

/* Inputs of the card's requests are small (a command packet, the stream
 * block); a longer input is refused by the driver. */
#define CARRIER_MAX_INPUT 256u
/* The largest output the driver carries (a buffer request's samples). */
#define CARRIER_MAX_OUTPUT (64u * 1024u * 1024u)

typedef struct CarrierRequest {
  unsigned int id;       /* answer with this id (opens and device controls) */
  unsigned int kind;     /* enum CarrierKind */
  unsigned int file;     /* the client's open file: same for its open, requests, close */
  unsigned int product;  /* the card's product ID, 0x00f1 or 0x00f3 */
  unsigned int pipe;     /* 0..2, or CARRIER_PIPE_DEVICE */
  unsigned int code;     /* device-control code */
  unsigned int in_size;  /* bytes of input[] that count */
  unsigned int out_size; /* the client's output buffer */
  unsigned char input[CARRIER_MAX_INPUT];
} CarrierRequest;

typedef struct CarrierAnswer {
  unsigned int id;
  unsigned int error; /* 0, or the Windows error the client's call fails with */
  unsigned int bytes; /* output bytes that follow */
} CarrierAnswer;

#endif
