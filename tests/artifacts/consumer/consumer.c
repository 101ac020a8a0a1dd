/* Prints the message of code 19 and the library's version: proof that the
 * header, the link and the loaded library all came from the installation. */
#include <stdio.h>

#include <kvqusb.h>

int main(void) {
  printf("%s\n", KVQUSB_GetErrMessage(ResStreamTooBig));
  printf("version 0x%08x\n", (unsigned)ZEV_GetFVersion("KVQUSBLib.dll"));
  return 0;
}
