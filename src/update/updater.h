#pragma once
// The updater: one check against the update server, and the download, signature
// check and installation of what it found. The window and the command line build it
// from the same configuration.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "src/context/app_context.h"
#include "src/update/install.h"
#include "src/update/manifest.h"

namespace nv::update {

struct UpdaterConfig {
  std::string endpoint;  // the address template with its placeholders
  std::string pubkey;    // the minisign public key as the build carries it
  EndpointValues values;
  Installation installation;
  std::string ca_file;   // an extra trust anchor, only ever set by test builds
};

// The updater's settings of the configuration document and how this copy runs.
// None with the reason when the document has no usable updater settings.
std::optional<UpdaterConfig> updater_config_from(const context::AppContext& ctx, std::string* error);

// What a check found: the release and what is needed to install it.
struct FoundUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

using CheckResult = std::variant<std::monostate, FoundUpdate, std::string>;

// The facility behind an interface, so that what decides around it is tested alone.
class UpdateFacility {
 public:
  virtual ~UpdateFacility() = default;
  // Nothing newer, an update, or the error text.
  virtual CheckResult check() = 0;
  // Downloads, verifies and installs; "" or the error text.
  virtual std::string download_and_install(const FoundUpdate& update) = 0;
  // What a restart after an installation starts.
  virtual std::string restart_executable() const = 0;
};

class HttpUpdater : public UpdateFacility {
 public:
  explicit HttpUpdater(UpdaterConfig config) : config_(std::move(config)) {}
  CheckResult check() override;
  std::string download_and_install(const FoundUpdate& update) override;
  std::string restart_executable() const override { return config_.installation.executable; }
  const UpdaterConfig& config() const { return config_; }

 private:
  UpdaterConfig config_;
};

// The updater the command line uses: the configuration document read at run time.
std::unique_ptr<UpdateFacility> updater_build(std::string* error);

// The update found by the most recent check, until an installation takes it.
class PendingUpdate {
 public:
  void put(FoundUpdate u) {
    std::lock_guard lk(mu_);
    slot_ = std::move(u);
  }
  std::optional<FoundUpdate> take() {
    std::lock_guard lk(mu_);
    auto out = std::move(slot_);
    slot_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::optional<FoundUpdate> slot_;
};

}  // namespace nv::update
