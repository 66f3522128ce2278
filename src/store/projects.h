#pragma once
// The record of opened project folders (the recent-projects list reads it).
#include <cstdint>
#include <string>

#include "src/store/store.h"

namespace nv::store {

// Inserts the folder or moves it to the head by refreshing its time. Throws StoreError.
void projects_record_opened(Store& store, const std::string& path, std::int64_t when);

}  // namespace nv::store
