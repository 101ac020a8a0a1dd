// A card's command and reply channel: PIPE00 takes one command packet, PIPE01
// answers with the reply to the newest command only, and IOCTL_GET_INFO
// gives the driver's information words. A command whose reply nobody read
// leaves that reply owed, and the next command drains it first so that it
// cannot answer the wrong command. The CMD_SET_PARAMETERS a card accepts is
// remembered for the stream (CardMemory).
#pragma once

#include <cstdint>
#include <optional>

#include "driver/card_link.h"
#include "protocol/card_profile.h"
#include "protocol/stream_parameters.h"

namespace kvq::driver {

class CommandPipes {
 public:
  // `profile` is null for a product that is no card of ours.
  CommandPipes(CardLink &link, uint8_t command_endpoint, uint8_t reply_endpoint,
               const CardProfile *profile, uint32_t version_word, bool high_speed);

  // IOCTL_WRITE_COMMAND: 0 or the request's error.
  uint32_t Write(const uint8_t *in, uint32_t in_size);
  // IOCTL_READ_REPLY.
  uint32_t ReadReply(uint8_t *out, uint32_t out_size, uint32_t *returned);
  // IOCTL_GET_INFO: the version word and HighSpeed, once GET_STATUS shows
  // the card is there.
  uint32_t Info(uint32_t in_size, uint8_t *out, uint32_t out_size, uint32_t *returned);

 private:
  CardLink &link_;
  uint8_t command_endpoint_;
  uint8_t reply_endpoint_;
  const CardProfile *profile_;
  uint32_t version_word_;
  bool high_speed_;
  // A command whose reply nobody read leaves it owed.
  bool reply_owed_ = false;
  // A CMD_SET_PARAMETERS passed on whose reply was not read yet: what it
  // programs once the card accepts it.
  std::optional<StreamParameters> parameters_sent_;
};

}  // namespace kvq::driver
