// The message of every result code.
#include "core/messages.h"

#include "kvqusb.h"

namespace kvq {

const char *const MessageTable[kMessageCount] = {
    "OK",                                             // 0 ResOk
    "KVQ USB A/D card not connected!",                // 1 ResNotConnected
    "Another process uses KVQ USB A/D card!",         // 2 ResOtherProcess
    "Unknown error code!",                            // 3 ResUnknownCode
    "Fatal driver internal error!",                   // 4 ResDriverFatal
    "Data transfer started now!",                     // 5 ResTransferStarted
    "KVQ USB A/D card removed!",                      // 6 ResCardRemoved
    "Data transfer not started!",                     // 7 ResTransferNotStarted
    "Bad parameter of function call!",                // 8 ResBadParameter
    "KVQ A/D card removed!",                          // 9 ResCardRemovedAlt
    "Bad command received in hardware!",              // 10 ResBadCommand
    "Device I/O error in read/write operation!",      // 11 ResIoError
    "Data buffer overwritten!",                       // 12 ResBufferOverwritten
    "Bad sampling frequency!",                        // 13 ResBadFrequency
    "Bad length of frame!",                           // 14 ResBadFrameLength
    "Bad size of USB data packet!",                   // 15 ResBadPacketSize
    "Bad length of data buffer!",                     // 16 ResBadBufferLength
    "Data buffer not ready!",                         // 17 ResBufferNotReady
    "Changed function parameter from call to call!",  // 18 ResParametersChanged
    "Too big generated USB data stream!",             // 19 ResStreamTooBig
};

const char *GetErrMessage(int32_t code) {
  // Card status bytes outside the table, and anything negative, share the
  // text of the unknown code.
  if (code < 0 || code >= kMessageCount) return MessageTable[ResUnknownCode];
  return MessageTable[code];
}

}  // namespace kvq
