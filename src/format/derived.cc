#include "format/derived.h"

#include <sys/stat.h>

namespace {

constexpr derived_kind kKinds[] = {
    {kIndexCacheSuffix, "the index cache"},
    {kScrubStateSuffix, "the scrub state"},
    {kScrubJournalSuffix, "the scrub journal"},
};

}  // namespace

std::span<const derived_kind> derived_kinds() { return kKinds; }

std::string derived_file_path(const volume_config& cfg, std::string_view suffix) {
  struct stat st;
  if (cfg.config_file.empty() || ::stat(cfg.config_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string path = cfg.config_file;
  path += suffix;
  return path;
}
