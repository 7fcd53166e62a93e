#include "pipeline/chunking.h"

#include <algorithm>
#include <atomic>
#include <numeric>

namespace {

constexpr std::uint64_t kDefaultChunk = std::uint64_t{2} << 20;
// What the slots of one run may hold in all, a slot holding about three
// chunks' worth (the file bytes, the planes, the rows and the output).
constexpr std::uint64_t kSlotBudget = std::uint64_t{96} << 20;
constexpr std::uint64_t kBytesPerChunkInSlot = 3;

std::atomic<std::uint64_t> g_target{0};

}  // namespace

chunk_plan plan_chunks(std::uint64_t size, const bch_code& code) {
  chunk_plan plan;
  plan.size = size;
  plan.k = bch_data_bytes(code);
  plan.e = bch_ecc_bytes(code);
  const std::uint64_t unit = std::lcm<std::uint64_t>(plan.k, 8);
  const std::uint64_t target = g_target.load() != 0 ? g_target.load() : kDefaultChunk;
  plan.bytes = std::max<std::uint64_t>(1, target / unit) * unit;
  plan.count = size / plan.bytes + (size % plan.bytes != 0);
  return plan;
}

unsigned chunk_slots(const chunk_plan& plan, unsigned workers) {
  const std::uint64_t fit = std::max<std::uint64_t>(2, kSlotBudget / (kBytesPerChunkInSlot * plan.bytes));
  return static_cast<unsigned>(std::min<std::uint64_t>(fit, workers + 3));
}

void set_chunk_target(std::uint64_t target) { g_target = target; }
