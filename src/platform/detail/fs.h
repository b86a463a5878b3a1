#pragma once
// Test seams of the state-file writers (platform/fs.h). Not for product code.
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace vesk::platform::detail {

// Makes the state-file writers behave as if the disk had only `bytes` left:
// once that much has been written, writes fail with "no space left on
// device". nullopt lifts the limit. Process-wide.
void SetWriteSpaceForTests(std::optional<std::size_t> bytes);

// Called on the writing thread at each step of WriteFileAtomic,
// WriteFileAtomicVia and PublishNewFile: "created", "written", "synced",
// "published". A test ends the process there to see what a crash leaves;
// another can hold two writers at the same step. An empty function removes it.
void SetWriteStepHookForTests(std::function<void(std::string_view step)> hook);

}  // namespace vesk::platform::detail
