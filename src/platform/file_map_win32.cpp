// Windows makes no mappings yet (file_map.h): every transfer is a call.
#include "platform/file_map.h"

namespace postcull {

std::uint32_t StoreBytes() {
  return 0;
}

bool FileMap::Takes(std::intptr_t, CallLog&) {
  return false;
}

std::unique_ptr<FileMap> FileMap::Map(std::intptr_t, std::int64_t, bool, CallLog&) {
  return nullptr;
}

FileMap::~FileMap() = default;

bool FileMap::Read(void*, std::uint32_t, std::uint32_t) {
  return false;
}

bool FileMap::Write(const void*, std::uint32_t, std::uint32_t) {
  return false;
}

bool FileMap::Sync() {
  return true;
}

}  // namespace postcull
