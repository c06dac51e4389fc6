// Host-only construct kept out of module code: run-time type information. The image build must
// refuse it.
#include "uefi/base.h"

struct Channel {
  virtual ~Channel() = default;
};
struct SerialChannel : Channel {};

BOOLEAN IsSerial(Channel *Candidate) {
  return dynamic_cast<SerialChannel *>(Candidate) != NULL;
}
