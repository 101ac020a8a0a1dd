/* PENDING (foundation issue): the example client. */
#include <stdio.h>
#include "kvqusb.h"
int main(void) {
  printf("%s\n", KVQUSB_GetErrMessage(0));
  return 0;
}
