#pragma once
// The product's identity and the configuration document carried inside the
// executable; the window, packaging and plug-in settings are read from it.
#include <optional>
#include <string>

#include "base/json.h"

namespace nv::context {

inline constexpr const char* kProductName = "Norvane";
inline constexpr const char* kBinaryName = "norvane";
// The running version: the project's version unless the package was stamped with
// another (app_context.cpp).
extern const char* const kVersion;
inline constexpr const char* kIdentifier = "com.norvane.app";
inline constexpr const char* kDescription = "Norvane — app desktop que embrulha o vq-harness";
inline constexpr const char* kAuthors = "Norvane";
inline constexpr const char* kCoreProgram = "binaries/norvane-core";
// The product site; the page's table of links (ui/frame/links.ts) holds the same texts.
inline constexpr const char* kSiteUrl = "https://norvane.app";
inline constexpr const char* kSiteDownloadUrl = "https://norvane.app/download";
inline constexpr const char* kSiteDocumentationUrl = "https://norvane.app/documentacao";

// The configuration document exactly as carried in the executable.
const std::string& app_config_text();

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
};

struct AppContext {
  std::string product_name, name, description, authors;
  SemVer version;
  Json config;
  WindowConfig main_window;
  Json cli_plugin;      // "plugins" / "cli"
  Json updater_plugin;  // "plugins" / "updater"
};

// Parses and checks the document; nullopt with the error text when it is unusable.
std::optional<AppContext> app_context_build(std::string* error);

// The configuration as the command line's updater needs it; failures come back as
// "não foi possível preparar o atualizador: <reason>".
std::optional<AppContext> app_config_build(std::string* error);

std::optional<SemVer> parse_semver(const std::string& text);

}  // namespace nv::context
