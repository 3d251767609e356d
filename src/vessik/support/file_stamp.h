// A file's status fingerprint, apart from the disk cache so that the records that keep one
// (a module key, for one) need not include the cache.
#pragma once

#include <cstdint>

namespace vessik::support::disk_cache {

struct FileStamp {
  std::int64_t mtime_ns;
  std::int64_t size;
};

// One read of a file with its status (support/disk_cache.h).
struct FileSnapshot;

}  // namespace vessik::support::disk_cache
