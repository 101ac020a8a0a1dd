/* kvqcard.sys: a test kernel driver that presents the card to Windows
 * programs (under wine) exactly where the card's own driver would, with the
 * card itself in a user-mode process.
 *
 * For each root device it is given (ROOT\vid_<vendor>&pid_00f1 or
 * ..._00f3) it registers an interface of the card's interface class and
 * points the interface's link at an object directory of its own,
 * \Device\KvqCard<product>, that holds one device per name the library opens
 * under the interface path: PIPE00, PIPE01, PIPE02, and DEVICE for the path
 * itself. So a client's open of "<interface path>\PIPE01" reaches the PIPE01
 * device, and the driver knows each request's pipe from its device.
 *
 * It answers no request itself: it checks that each device-control request
 * is one of the card's (code, transfer method, pipe, sizes), and every open,
 * close and device-control request on a card's devices goes to the card
 * process (the inverted call of card_carrier.h), which answers it. The interface of a card is enabled only
 * while a card process is connected and says the card is present; when the
 * card process drops the card or goes away, the interface goes, and every
 * request still waiting fails as on a card that was pulled out.
 *
 * Test only: never installed by the project's install, never shipped.
 */
#include <ntddk.h>

#include "card_carrier.h"
#include "kvqcard_config.h"

#define POOL_TAG 0x6351764Bu /* "KvQc" */
#define CARD_FILES 4 /* PIPE00..PIPE02 and DEVICE */

/* The Windows errors the driver itself reports (the card process's own
 * errors pass through as they are). */
#define WIN32_ERROR_INVALID_FUNCTION 1u
#define WIN32_ERROR_FILE_NOT_FOUND 2u
#define WIN32_ERROR_INVALID_PARAMETER 87u
#define WIN32_ERROR_DEVICE_NOT_CONNECTED 1167u

typedef struct Card Card;

typedef enum DeviceKind { KIND_CONTROL = 1, KIND_FUNCTION, KIND_CARD_FILE } DeviceKind;

typedef struct Extension {
  DeviceKind kind;
  Card *card;   /* function device and card files */
  ULONG pipe;   /* card files: 0..2 or CARRIER_PIPE_DEVICE */
} Extension;

struct Card {
  ULONG product;
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT files[CARD_FILES];
  HANDLE directory;
  UNICODE_STRING link; /* the interface's symbolic link, from IoRegisterDeviceInterface */
  WCHAR directory_name[32];
  BOOLEAN started;
  BOOLEAN enabled;
  BOOLEAN registered;
};

/* One request on its way to the card process: a client's request (irp) or
 * the news that a client closed a file (no irp). */
typedef struct Message {
  LIST_ENTRY entry;
  PIRP irp;
  CarrierRequest request;
} Message;

static const GUID kCardInterfaceClass = KVQCARD_INTERFACE_CLASS;
static const WCHAR *const kFileNames[CARD_FILES] = {L"PIPE00", L"PIPE01", L"PIPE02", L"DEVICE"};

static struct {
  KSPIN_LOCK lock;
  PDEVICE_OBJECT control;
  PFILE_OBJECT host;   /* the card process's open control file, or null */
  ULONG present;       /* CARRIER_CARD_BIT of each card the card process presents */
  LIST_ENTRY waiting;  /* the card process's CARRIER_NEXT requests (irps) */
  LIST_ENTRY queued;   /* messages not yet handed to the card process */
  LIST_ENTRY answering; /* messages handed out, waiting for their answer */
  ULONG next_id;
  ULONG next_file;
  Card *cards[2];      /* by CARRIER_CARD_BIT - 1 */
} g;

/* The card's eight device-control requests as the card's driver takes
 * them: the code (and so the transfer method), the pipe, and the sizes of
 * input and output where they are fixed (ANY where not). A request that is
 * not one of these, on another pipe or with other sizes fails here, before
 * the card process sees it, as it would on the card's own driver. This
 * table is the driver's own statement of the interface, kept apart from the
 * library's on purpose: a code, method or size the library gets wrong must
 * not be made right by sharing its mistake. */
#define ANY 0xFFFFFFFFu
static const struct Request {
  ULONG code;
  ULONG pipe;
  ULONG in_min, in_max;
  ULONG out_min, out_max;
} kRequests[] = {
    {0x22218C, 2, 28, 28, 28, 28},   /* stream end: the stream block */
    {0x222190, 2, 28, 28, 28, 28},   /* stream begin: the stream block */
    {0x222194, 2, 0, 0, 1, ANY},     /* read buffer (METHOD_BUFFERED) */
    {0x222198, 2, 0, 0, 1, ANY},     /* read last buffer */
    {0x22219C, 0, 8, 8, 8, 8},       /* driver information */
    {0x2221A1, 1, 0, 0, 64, 64},     /* read reply (METHOD_IN_DIRECT) */
    {0x2221A6, 0, 1, 64, 64, 64},    /* write command (METHOD_OUT_DIRECT) */
    {0x2221B0, 0, 8, 8, 8, 8},       /* ready */
};

/* 0 when the request is one of the card's, else the Windows error it fails
 * with. */
static ULONG CheckRequest(ULONG code, ULONG pipe, ULONG in_size, ULONG out_size) {
  ULONG i;
  for (i = 0; i < sizeof kRequests / sizeof kRequests[0]; ++i) {
    const struct Request *r = &kRequests[i];
    if (r->code != code) continue;
    if (r->pipe != pipe) return WIN32_ERROR_INVALID_FUNCTION;
    if (in_size < r->in_min || in_size > r->in_max || out_size < r->out_min ||
        out_size > r->out_max) {
      return WIN32_ERROR_INVALID_PARAMETER;
    }
    return 0;
  }
  return WIN32_ERROR_INVALID_FUNCTION;
}

/* An NTSTATUS that the system turns back into exactly this Windows error
 * (the FACILITY_NTWIN32 form). */
static NTSTATUS FromWin32(ULONG error) {
  return error == 0 ? STATUS_SUCCESS : (NTSTATUS)(0xC0070000u | (error & 0xFFFFu));
}

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static Extension *ExtensionOf(PDEVICE_OBJECT device) {
  return (Extension *)device->DeviceExtension;
}

/* ---- The card process's pending requests ---- */

static VOID NTAPI CancelWaiting(PDEVICE_OBJECT device, PIRP irp) {
  KIRQL irql;
  (void)device;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KeAcquireSpinLock(&g.lock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  InitializeListHead(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&g.lock, irql);
  Complete(irp, STATUS_CANCELLED, 0);
}

/* Takes a waiting CARRIER_NEXT that is not being cancelled; null when none.
 * Under the lock. */
static PIRP TakeWaiting(void) {
  while (!IsListEmpty(&g.waiting)) {
    PLIST_ENTRY entry = RemoveHeadList(&g.waiting);
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    InitializeListHead(entry);
    if (IoSetCancelRoutine(irp, NULL) != NULL) return irp;
    /* Its cancel routine runs and completes it. */
  }
  return NULL;
}

/* Hands queued messages to waiting CARRIER_NEXT requests while there are
 * both. Takes the lock itself; completes outside it. */
static void Deliver(void) {
  for (;;) {
    KIRQL irql;
    PIRP next;
    Message *message;
    KeAcquireSpinLock(&g.lock, &irql);
    if (IsListEmpty(&g.queued) || (next = TakeWaiting()) == NULL) {
      KeReleaseSpinLock(&g.lock, irql);
      return;
    }
    message = CONTAINING_RECORD(RemoveHeadList(&g.queued), Message, entry);
    RtlCopyMemory(next->AssociatedIrp.SystemBuffer, &message->request, sizeof(CarrierRequest));
    if (message->irp != NULL) {
      InsertTailList(&g.answering, &message->entry);
      message = NULL;
    }
    KeReleaseSpinLock(&g.lock, irql);
    if (message != NULL) ExFreePoolWithTag(message, POOL_TAG);
    Complete(next, STATUS_SUCCESS, sizeof(CarrierRequest));
  }
}

/* ---- Client requests ---- */

/* Queues a client's request (or a close's news) for the card process. False
 * when no card process is there. */
static BOOLEAN Queue(Message *message) {
  KIRQL irql;
  BOOLEAN queued = FALSE;
  KeAcquireSpinLock(&g.lock, &irql);
  if (g.host != NULL) {
    message->request.id = ++g.next_id;
    if (message->irp != NULL) IoMarkIrpPending(message->irp);
    InsertTailList(&g.queued, &message->entry);
    queued = TRUE;
  }
  KeReleaseSpinLock(&g.lock, irql);
  if (queued) Deliver();
  return queued;
}

static Message *NewMessage(PIRP irp, ULONG kind, Extension *ext, ULONG file) {
  Message *message =
      (Message *)ExAllocatePoolWithTag(NonPagedPool, sizeof(Message), POOL_TAG);
  if (message == NULL) return NULL;
  RtlZeroMemory(message, sizeof *message);
  message->irp = irp;
  message->request.kind = kind;
  message->request.file = file;
  message->request.product = ext->card->product;
  message->request.pipe = ext->pipe;
  return message;
}

static NTSTATUS CardFileCreate(Extension *ext, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG file = (ULONG)InterlockedIncrement((LONG *)&g.next_file);
  Message *message = NewMessage(irp, CARRIER_OPEN, ext, file);
  if (message == NULL) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  stack->FileObject->FsContext = (PVOID)(ULONG_PTR)file;
  if (!Queue(message)) {
    ExFreePoolWithTag(message, POOL_TAG);
    return Complete(irp, FromWin32(WIN32_ERROR_FILE_NOT_FOUND), 0);
  }
  return STATUS_PENDING;
}

static NTSTATUS CardFileClose(Extension *ext, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG file = (ULONG)(ULONG_PTR)stack->FileObject->FsContext;
  Message *message = NewMessage(NULL, CARRIER_CLOSE, ext, file);
  if (message != NULL && !Queue(message)) ExFreePoolWithTag(message, POOL_TAG);
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS CardFileControl(Extension *ext, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG in_size = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG file = (ULONG)(ULONG_PTR)stack->FileObject->FsContext;
  ULONG out_size = stack->Parameters.DeviceIoControl.OutputBufferLength;
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG refused = CheckRequest(code, ext->pipe, in_size, out_size);
  Message *message;
  if (refused == 0 && (in_size > CARRIER_MAX_INPUT || out_size > CARRIER_MAX_OUTPUT)) {
    refused = WIN32_ERROR_INVALID_PARAMETER;
  }
  if (refused != 0) return Complete(irp, FromWin32(refused), 0);
  message = NewMessage(irp, CARRIER_CONTROL, ext, file);
  if (message == NULL) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  message->request.code = code;
  message->request.in_size = in_size;
  message->request.out_size = out_size;
  /* Every method the card's requests use has its input in the system buffer. */
  if (in_size > 0 && irp->AssociatedIrp.SystemBuffer != NULL) {
    RtlCopyMemory(message->request.input, irp->AssociatedIrp.SystemBuffer, in_size);
  }
  if (!Queue(message)) {
    ExFreePoolWithTag(message, POOL_TAG);
    return Complete(irp, FromWin32(WIN32_ERROR_DEVICE_NOT_CONNECTED), 0);
  }
  return STATUS_PENDING;
}

/* Where the client's output goes: the system buffer for METHOD_BUFFERED, the
 * locked pages of the client's buffer for the direct methods. */
static PVOID OutputOf(PIRP irp, ULONG code) {
  if ((code & 3u) == METHOD_BUFFERED) return irp->AssociatedIrp.SystemBuffer;
  if ((code & 3u) == METHOD_NEITHER || irp->MdlAddress == NULL) return NULL;
  return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
}

/* Completes the client request a message holds with the card process's
 * answer. */
static void Answer(Message *message, const CarrierAnswer *answer, const UCHAR *bytes) {
  PIRP irp = message->irp;
  ULONG count = 0;
  NTSTATUS status = FromWin32(answer->error);
  if (answer->error == 0 && message->request.kind == CARRIER_CONTROL) {
    count = answer->bytes;
    if (count > message->request.out_size) count = message->request.out_size;
    if (count > 0) {
      PVOID out = OutputOf(irp, message->request.code);
      if (out == NULL) {
        status = FromWin32(WIN32_ERROR_INVALID_PARAMETER);
        count = 0;
      } else {
        RtlCopyMemory(out, bytes, count);
      }
    }
  }
  ExFreePoolWithTag(message, POOL_TAG);
  Complete(irp, status, count);
}

/* Fails every client request that waits for the card process, and drops the
 * news it has not read. */
static void FailAll(void) {
  LIST_ENTRY failing;
  KIRQL irql;
  InitializeListHead(&failing);
  KeAcquireSpinLock(&g.lock, &irql);
  while (!IsListEmpty(&g.queued)) InsertTailList(&failing, RemoveHeadList(&g.queued));
  while (!IsListEmpty(&g.answering)) InsertTailList(&failing, RemoveHeadList(&g.answering));
  KeReleaseSpinLock(&g.lock, irql);
  while (!IsListEmpty(&failing)) {
    Message *message = CONTAINING_RECORD(RemoveHeadList(&failing), Message, entry);
    if (message->irp != NULL) {
      CarrierAnswer gone = {0, WIN32_ERROR_DEVICE_NOT_CONNECTED, 0};
      if (message->request.kind == CARRIER_OPEN) gone.error = WIN32_ERROR_FILE_NOT_FOUND;
      Answer(message, &gone, NULL);
    } else {
      ExFreePoolWithTag(message, POOL_TAG);
    }
  }
}

/* ---- Interfaces ---- */

/* A card's interface is enabled while the card process presents it and the
 * device is started. Enabling makes the system's link; the driver then points
 * it at the card's directory. */
static void UpdateInterface(Card *card) {
  UNICODE_STRING target;
  BOOLEAN want;
  KIRQL irql;
  if (card == NULL || !card->registered) return;
  KeAcquireSpinLock(&g.lock, &irql);
  want = card->started && g.host != NULL && (g.present & CARRIER_CARD_BIT(card->product)) != 0;
  KeReleaseSpinLock(&g.lock, irql);
  if (want == card->enabled) return;
  if (want) {
    if (!NT_SUCCESS(IoSetDeviceInterfaceState(&card->link, TRUE))) return;
    IoDeleteSymbolicLink(&card->link);
    RtlInitUnicodeString(&target, card->directory_name);
    IoCreateSymbolicLink(&card->link, &target);
  } else {
    IoSetDeviceInterfaceState(&card->link, FALSE);
    IoDeleteSymbolicLink(&card->link);
  }
  card->enabled = want;
}

static void UpdateInterfaces(void) {
  UpdateInterface(g.cards[0]);
  UpdateInterface(g.cards[1]);
}

/* ---- The control device: the card process ---- */

/* Completes the card process's waiting CARRIER_NEXT requests. */
static void CancelAllWaiting(void) {
  for (;;) {
    KIRQL irql;
    PIRP next;
    KeAcquireSpinLock(&g.lock, &irql);
    next = TakeWaiting();
    KeReleaseSpinLock(&g.lock, irql);
    if (next == NULL) return;
    Complete(next, STATUS_CANCELLED, 0);
  }
}

/* Ends the service of the driver's card process when it is `file` (same)
 * or when it is another one (!same): its cards go, the requests waiting for
 * it fail as on a card that was pulled out. */
static void EndHost(PFILE_OBJECT file, BOOLEAN same) {
  KIRQL irql;
  BOOLEAN ending;
  KeAcquireSpinLock(&g.lock, &irql);
  ending = g.host != NULL && (g.host == file) == same;
  if (ending) {
    g.host = NULL;
    g.present = 0;
  }
  KeReleaseSpinLock(&g.lock, irql);
  if (ending) {
    CancelAllWaiting();
    UpdateInterfaces();
    FailAll();
  }
}

/* A card process takes the driver over with its first CARRIER_PRESENT; one
 * whose file has not been closed yet loses it then. */
static void TakeOver(PFILE_OBJECT file) {
  KIRQL irql;
  EndHost(file, FALSE);
  KeAcquireSpinLock(&g.lock, &irql);
  g.host = file;
  KeReleaseSpinLock(&g.lock, irql);
}

/* The card process closed its file (or ended). */
static NTSTATUS HostCleanup(PIRP irp) {
  EndHost(IoGetCurrentIrpStackLocation(irp)->FileObject, TRUE);
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS HostControl(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG in_size = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out_size = stack->Parameters.DeviceIoControl.OutputBufferLength;
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  KIRQL irql;
  if (code == CARRIER_PRESENT) {
    if (in_size < sizeof(ULONG) || buffer == NULL) {
      return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    TakeOver(stack->FileObject);
    KeAcquireSpinLock(&g.lock, &irql);
    g.present = *(const ULONG *)buffer;
    KeReleaseSpinLock(&g.lock, irql);
    UpdateInterfaces();
    return Complete(irp, STATUS_SUCCESS, 0);
  }

  if (stack->FileObject != g.host) return Complete(irp, STATUS_ACCESS_DENIED, 0);

  if (code == CARRIER_NEXT) {
    if (out_size < sizeof(CarrierRequest) || buffer == NULL) {
      return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    IoMarkIrpPending(irp);
    KeAcquireSpinLock(&g.lock, &irql);
    IoSetCancelRoutine(irp, CancelWaiting);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
      KeReleaseSpinLock(&g.lock, irql);
      Complete(irp, STATUS_CANCELLED, 0);
      return STATUS_PENDING;
    }
    InsertTailList(&g.waiting, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&g.lock, irql);
    Deliver();
    return STATUS_PENDING;
  }

  if (code == CARRIER_ANSWER) {
    const CarrierAnswer *answer = (const CarrierAnswer *)buffer;
    Message *found = NULL;
    PLIST_ENTRY entry;
    if (in_size < sizeof(CarrierAnswer) || buffer == NULL ||
        answer->bytes > in_size - sizeof(CarrierAnswer)) {
      return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    KeAcquireSpinLock(&g.lock, &irql);
    for (entry = g.answering.Flink; entry != &g.answering; entry = entry->Flink) {
      Message *message = CONTAINING_RECORD(entry, Message, entry);
      if (message->request.id == answer->id) {
        RemoveEntryList(entry);
        found = message;
        break;
      }
    }
    KeReleaseSpinLock(&g.lock, irql);
    if (found == NULL) return Complete(irp, STATUS_NOT_FOUND, 0);
    Answer(found, answer, (const UCHAR *)(answer + 1));
    return Complete(irp, STATUS_SUCCESS, 0);
  }
  return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

/* ---- Dispatch ---- */

static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  Extension *ext = ExtensionOf(device);
  if (ext->kind == KIND_CONTROL) return Complete(irp, STATUS_SUCCESS, 0);
  if (ext->kind == KIND_CARD_FILE) return CardFileCreate(ext, irp);
  return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

static NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
  if (ExtensionOf(device)->kind == KIND_CONTROL) return HostCleanup(irp);
  return Complete(irp, STATUS_SUCCESS, 0);
}

/* wine sends no IRP_MJ_CLEANUP, only the close of a file's last handle; a
 * card process's service ends at whichever comes first. */
static NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
  Extension *ext = ExtensionOf(device);
  if (ext->kind == KIND_CONTROL) return HostCleanup(irp);
  if (ext->kind == KIND_CARD_FILE) return CardFileClose(ext, irp);
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  Extension *ext = ExtensionOf(device);
  if (ext->kind == KIND_CONTROL) return HostControl(irp);
  if (ext->kind == KIND_CARD_FILE) return CardFileControl(ext, irp);
  return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

static void DeleteCard(Card *card) {
  int i;
  if (card->enabled) {
    IoSetDeviceInterfaceState(&card->link, FALSE);
    IoDeleteSymbolicLink(&card->link);
    card->enabled = FALSE;
  }
  for (i = 0; i < CARD_FILES; ++i) {
    if (card->files[i] != NULL) IoDeleteDevice(card->files[i]);
    card->files[i] = NULL;
  }
  if (card->directory != NULL) ZwClose(card->directory);
  card->directory = NULL;
  if (card->registered) RtlFreeUnicodeString(&card->link);
  card->registered = FALSE;
}

static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  Extension *ext = ExtensionOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  Card *card = ext->card;
  PDEVICE_OBJECT lower;
  NTSTATUS status;
  if (ext->kind != KIND_FUNCTION) return Complete(irp, STATUS_NOT_SUPPORTED, 0);
  lower = card->lower;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      card->started = TRUE;
      UpdateInterface(card);
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_STOP_DEVICE:
      card->started = FALSE;
      UpdateInterface(card);
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE:
      card->started = FALSE;
      DeleteCard(card);
      g.cards[CARRIER_CARD_BIT(card->product) - 1] = NULL;
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      status = IoCallDriver(lower, irp);
      IoDetachDevice(lower);
      IoDeleteDevice(device);
      return status;
    default:
      break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  Extension *ext = ExtensionOf(device);
  if (ext->kind != KIND_FUNCTION) return Complete(irp, STATUS_NOT_SUPPORTED, 0);
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->card->lower, irp);
}

/* ---- Devices ---- */

/* The product ID in the interface's link ("...#vid_fff0&pid_00f3#..."); 0
 * when it names neither generation. */
static ULONG ProductOf(const UNICODE_STRING *link) {
  static const WCHAR kPid[] = L"pid_00f";
  USHORT count = link->Length / sizeof(WCHAR);
  USHORT i, j;
  for (i = 0; i + 8 <= count; ++i) {
    for (j = 0; j < 7; ++j) {
      WCHAR c = link->Buffer[i + j];
      if (c >= L'A' && c <= L'Z') c = (WCHAR)(c - L'A' + L'a');
      if (c != kPid[j]) break;
    }
    if (j == 7) {
      WCHAR last = link->Buffer[i + 7];
      if (last == L'1') return 0x00f1;
      if (last == L'3') return 0x00f3;
    }
  }
  return 0;
}

static void AppendText(WCHAR *to, size_t capacity, const WCHAR *text) {
  size_t n = 0;
  while (n < capacity && to[n] != 0) ++n;
  while (n + 1 < capacity && *text != 0) to[n++] = *text++;
  to[n] = 0;
}

/* \Device\KvqCard00f3 and its devices. */
static NTSTATUS MakeCardFiles(PDRIVER_OBJECT driver, Card *card) {
  OBJECT_ATTRIBUTES attributes;
  UNICODE_STRING name;
  WCHAR file_name[48];
  NTSTATUS status;
  int i;
  card->directory_name[0] = 0;
  AppendText(card->directory_name, 32,
             card->product == 0x00f1 ? L"\\Device\\KvqCard00f1" : L"\\Device\\KvqCard00f3");
  RtlInitUnicodeString(&name, card->directory_name);
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
  status = ZwCreateDirectoryObject(&card->directory, DIRECTORY_ALL_ACCESS, &attributes);
  if (!NT_SUCCESS(status)) return status;
  for (i = 0; i < CARD_FILES; ++i) {
    Extension *ext;
    file_name[0] = 0;
    AppendText(file_name, 48, card->directory_name);
    AppendText(file_name, 48, L"\\");
    AppendText(file_name, 48, kFileNames[i]);
    RtlInitUnicodeString(&name, file_name);
    status = IoCreateDevice(driver, sizeof(Extension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE,
                            &card->files[i]);
    if (!NT_SUCCESS(status)) return status;
    ext = ExtensionOf(card->files[i]);
    ext->kind = KIND_CARD_FILE;
    ext->card = card;
    ext->pipe = i < 3 ? (ULONG)i : CARRIER_PIPE_DEVICE;
    card->files[i]->Flags |= DO_BUFFERED_IO;
    card->files[i]->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  return STATUS_SUCCESS;
}

static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical) {
  PDEVICE_OBJECT device;
  Extension *ext;
  Card *card;
  ULONG product = 0;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Extension) + sizeof(Card), NULL,
                                   FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  ext = ExtensionOf(device);
  card = (Card *)(ext + 1);
  RtlZeroMemory(card, sizeof *card);
  ext->kind = KIND_FUNCTION;
  ext->card = card;
  status = IoRegisterDeviceInterface(physical, &kCardInterfaceClass, NULL, &card->link);
  if (NT_SUCCESS(status)) {
    card->registered = TRUE;
    product = ProductOf(&card->link);
    if (product == 0 || g.cards[CARRIER_CARD_BIT(product) - 1] != NULL) {
      status = STATUS_NOT_SUPPORTED;
    } else {
      card->product = product;
      status = MakeCardFiles(driver, card);
    }
  }
  if (NT_SUCCESS(status)) {
    card->lower = IoAttachDeviceToDeviceStack(device, physical);
    if (card->lower == NULL) status = STATUS_NO_SUCH_DEVICE;
  }
  if (!NT_SUCCESS(status)) {
    DeleteCard(card);
    IoDeleteDevice(device);
    return status;
  }
  g.cards[CARRIER_CARD_BIT(product) - 1] = card;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

static VOID NTAPI Unload(PDRIVER_OBJECT driver) {
  UNICODE_STRING link;
  (void)driver;
  RtlInitUnicodeString(&link, CARRIER_LINK_NAME);
  IoDeleteSymbolicLink(&link);
  if (g.control != NULL) IoDeleteDevice(g.control);
  g.control = NULL;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  UNICODE_STRING name, link;
  NTSTATUS status;
  (void)registry_path;
  KeInitializeSpinLock(&g.lock);
  InitializeListHead(&g.waiting);
  InitializeListHead(&g.queued);
  InitializeListHead(&g.answering);

  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = Unload;

  RtlInitUnicodeString(&name, CARRIER_DEVICE_NAME);
  status = IoCreateDevice(driver, sizeof(Extension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE,
                          &g.control);
  if (!NT_SUCCESS(status)) return status;
  ExtensionOf(g.control)->kind = KIND_CONTROL;
  g.control->Flags |= DO_BUFFERED_IO;
  g.control->Flags &= ~DO_DEVICE_INITIALIZING;
  RtlInitUnicodeString(&link, CARRIER_LINK_NAME);
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(g.control);
    g.control = NULL;
  }
  return status;
}
