#include "commands/labels.h"

#include "format/volume_config.h"
#include "io/text.h"

std::string data_stripe_labels(const volume_config& cfg, unsigned mask) {
  std::string s;
  for (int k = 0; k < kDataStripes; ++k)
    if (mask >> k & 1) s += (s.empty() ? "" : ", ") + printable(cfg.stripes[k].label);
  return s;
}
