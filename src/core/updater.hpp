#pragma once
// The self-updater the shell's `plugin:updater|…` commands drive. The application layer provides
// it as shared state at set-up:
//   app->manage<SelfUpdater>(std::make_shared<Impl>(…));

#include <cstdint>
#include <functional>

#include "core/json.hpp"
#include "core/result.hpp"

namespace pm {

class SelfUpdater {
 public:
  virtual ~SelfUpdater() = default;
  // Null when the published version is not newer; otherwise the offer: `rid` (the handle the
  // install names), `version`, `currentVersion`, `date`, `body` and `rawJson`.
  virtual Result<ojson> check() = 0;
  // Downloads the offer's package, checks its signature and replaces the executable. Progress
  // events, in order: {"event":"Started","data":{"contentLength":n|null}}, then
  // {"event":"Progress","data":{"chunkLength":n}} per chunk, then {"event":"Finished"}.
  virtual Result<void> download_and_install(std::uint64_t rid, const std::function<void(const ojson&)>& progress) = 0;
};

inline constexpr const char* kNoSelfUpdater = "the updater is not set up";

}  // namespace pm
