/* A library of the card's eighteen functions and no more, as an older
 * kvqusb (or another maker's build) would be: the C++ header and the Python
 * package must keep working on it. It has no card: locating answers 1. */
#include <stddef.h>

#include "kvqusb.h"

/* Nothing is kept between calls, so an answer never depends on the calls before it. Card
   operations report that no card is connected, while the stop and the two buffer fetches report
   that no transfer was started, as no start here succeeds. Records and buffers passed in are left
   unwritten. */
ResultCode KVQUSB_CALL KVQUSB_InitCard(CardRecord *record) { (void)record; return ResNotConnected; }
ResultCode KVQUSB_CALL KVQUSB_SetSerialNo(CardRecord *record) { (void)record; return ResNotConnected; }
ResultCode KVQUSB_CALL KVQUSB_StartAcquisition(CardRecord *record) { (void)record; return ResNotConnected; }
ResultCode KVQUSB_CALL KVQUSB_StopAcquisition(CardRecord *record) { (void)record; return ResTransferNotStarted; }
ResultCode KVQUSB_CALL KVQUSB_GetBuf(void *buffer) { (void)buffer; return ResTransferNotStarted; }
ResultCode KVQUSB_CALL KVQUSB_GetLastBuf(void *buffer) { (void)buffer; return ResTransferNotStarted; }
ResultCode KVQUSB_CALL KVQUSB_SetParameters(CardRecord *record) { (void)record; return ResNotConnected; }
ResultCode KVQUSB_CALL KVQUSB_SetOptimalAcqParameters(CardRecord *record) { (void)record; return ResNotConnected; }
ResultCode KVQUSB_CALL KVQUSB_WriteDataPort(CardRecord *record) { (void)record; return ResNotConnected; }
ResultCode KVQUSB_CALL KVQUSB_WriteNDataToPort(uint32_t count, const uint8_t *data, uint8_t port) {
  (void)count; (void)data; (void)port; return ResNotConnected;
}
ResultCode KVQUSB_CALL KVQUSB_ReadDataPort(CardRecord *record) { (void)record; return ResNotConnected; }
/* Fails for every sample count. The handle is cleared too, so a caller that frees it afterwards
   passes null and not an uninitialised value; a null handle pointer is accepted. */
void *KVQUSB_CALL AllocateMemBufG(void **handle, int32_t sample_count) {
  (void)sample_count; if (handle != NULL) *handle = NULL; return NULL;
}
int32_t KVQUSB_CALL FreeMemBufG(void *handle) { (void)handle; return 0; }
const char *KVQUSB_CALL KVQUSB_GetErrMessage(int32_t code) {
  /* Every code but ResNotConnected gets the fallback, ResOk included. Code 2 gives "Unknown error
     code!", the start of the text choice_client expects. Both strings are literals, so the caller
     must not free them. */
  return code == ResNotConnected ? "KVQ USB A/D card not connected!" : "Unknown error code!";
}
uint32_t KVQUSB_CALL ZEV_GetFVersion(const char *file_name) { (void)file_name; return 0; }
ResultCode KVQUSB_CALL KVQUSB_ReadRegisters(CardRecord *record) { (void)record; return ResNotConnected; }
ResultCode KVQUSB_CALL KVQUSB_WriteEEPArea(CardRecord *record) { (void)record; return ResNotConnected; }
ResultCode KVQUSB_CALL KVQUSB_ReadEEPArea(CardRecord *record) { (void)record; return ResNotConnected; }
