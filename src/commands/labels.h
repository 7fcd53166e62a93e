// The data stripes of a mask as the messages name them: their labels,
// printable, in order, joined by ", " ("d0, d3, d5"; empty for none).
#pragma once

#include <string>

struct volume_config;

std::string data_stripe_labels(const volume_config& cfg, unsigned mask);
