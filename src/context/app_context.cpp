/*
 * Builds the configuration document by joining two fixed pieces of JSON around the running
 * version, then parses it into an AppContext. The version slot feeds kVersion, kVersion feeds the
 * text, and the text is what the builder reads, so a stamped version reaches both the document and
 * the parsed number. The updater's variant runs the same builder and then adjusts the identity
 * fields. Failures come back as an empty optional, with the reason written only when the caller
 * passed a string for it.
 */
#include "src/context/app_context.h"

#include <cstdio>

// The running version sits in a section of its own, so that a package of another
// version can be made from this very build by rewriting that section (objcopy
// --update-section .norvane_version=...), as the package tests do to carry an update
// end to end. Writable data, so that no reader takes it for a constant to fold.
extern "C" {
// The array holds at most 31 characters and the closing zero. Bytes written over the section must
// keep a zero within the 32, because readers take the slot as a C string. The "used" attribute
// keeps the compiler from dropping the variable.
__attribute__((section(".norvane_version"), used)) char nv_version_slot[32] = NV_APP_VERSION;
}

namespace nv::context {

// Points at the slot instead of copying it, so it shows whatever bytes the section holds when the
// program is loaded. Being a plain address, it is set before any dynamic initialisation runs.
const char* const kVersion = nv_version_slot;

namespace {
// Carried verbatim: the command line's updater reads it at run time. The update
// server's host and the key of the update packages are settings of the build; the
// version is the running one (below).
const char kConfigHead[] = R"json({
  "$schema": "https://norvane.app/schema/config/2",
  "productName": "Norvane",
  "version": ")json";
// The head ends with the opening quote of the version and this tail starts with the closing one.
// The version goes in between unescaped, so a quote or backslash in it would break the JSON. The
// update host and key must be string literals, since they are joined to their neighbours at
// compile time.
const char kConfigTail[] = R"json(",
  "identifier": "com.norvane.app",
  "mainBinaryName": "norvane",
  "build": {
    "beforeDevCommand": "npm --prefix ui run dev",
    "beforeBuildCommand": "npm --prefix ui run build",
    "devUrl": "http://localhost:1420",
    "frontendDist": "../dist"
  },
  "app": {
    "windows": [
      {
        "title": "Norvane",
        "width": 1280,
        "height": 800,
        "minWidth": 960,
        "minHeight": 600
      }
    ],
    "security": {
      "csp": null
    }
  },
  "bundle": {
    "active": true,
    "targets": ["app", "dmg", "appimage", "deb", "nsis"],
    "createUpdaterArtifacts": true,
    "icon": [
      "icons/128x128@2x.png",
      "icons/128x128.png",
      "icons/32x32.png",
      "icons/icon.icns",
      "icons/icon.ico"
    ],
    "resources": {
      "../../commands": "harness/commands",
      "../../agents": "harness/agents",
      "../../hooks": "harness/hooks",
      "../../scripts": "harness/scripts",
      "../../.claude-plugin/plugin.json": "harness/.claude-plugin/plugin.json",
      "../../.cursor-plugin/plugin.json": "harness/.cursor-plugin/plugin.json",
      "../../.codex-plugin/plugin.json": "harness/.codex-plugin/plugin.json",
      "../../codex-plugin": "harness/codex-plugin"
    },
    "externalBin": ["binaries/norvane-core"],
    "linux": {
      "deb": {
        "depends": ["libwebkit2gtk-4.1-0"],
        "section": "devel",
        "desktopTemplate": "linux/norvane.desktop"
      }
    },
    "macOS": {
      "minimumSystemVersion": "13.0",
      "signingIdentity": null,
      "hardenedRuntime": true,
      "entitlements": "entitlements.plist"
    },
    "windows": {
      "webviewInstallMode": {
        "type": "downloadBootstrapper",
        "silent": true
      },
      "nsis": {
        "installMode": "currentUser",
        "sidebarImage": "icons/nsis-sidebar.bmp",
        "headerImage": "icons/nsis-header.bmp"
      }
    }
  },
  "plugins": {
    "cli": {
      "description": "norvane [pasta] — abre a pasta (ou a corrente) como projeto ativo",
      "args": [
        {
          "name": "path",
          "index": 1,
          "takesValue": true,
          "required": false,
          "description": "Pasta do projeto (padrão: diretório corrente)"
        }
      ]
    },
    "updater": {
      "endpoints": [
        "https://)json" NV_UPDATE_HOST R"json(/harness/{{target}}/{{arch}}/{{current_version}}?bundle_type={{bundle_type}}"
      ],
      "pubkey": ")json" NV_UPDATE_PUBKEY R"json("
    }
  }
}
)json";

// A missing key or a value that is not an integer gives 0 instead of an error, so a wrongly typed
// window size does not fail the build of the context.
int int_of(const Json& j, const char* key) { return j.contains(key) && j[key].is_number_integer() ? j[key].get<int>() : 0; }
}  // namespace

// The text is joined once, on the first call, and the returned reference stays valid for the rest
// of the program.
const std::string& app_config_text() {
  static const std::string text = std::string(kConfigHead) + kVersion + kConfigTail;
  return text;
}

std::optional<SemVer> parse_semver(const std::string& text) {
  SemVer v;
  char tail = 0;
  // Exactly three conversions must succeed. "2.0" stops at two, and "2.0.0x" reaches four because
  // the last conversion picks up the "x", so a suffix of any kind is refused.
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &v.major, &v.minor, &v.patch, &tail) != 3) return std::nullopt;
  return v;
}

std::optional<AppContext> app_context_build(std::string* error) {
  auto doc = json_parse_strict(app_config_text());
  if (!doc || !doc->is_object()) {
    if (error) *error = "configuração embutida inválida";
    return std::nullopt;
  }
  AppContext ctx;
  ctx.product_name = doc->value("productName", "");
  ctx.name = doc->value("mainBinaryName", "");
  ctx.description = kDescription;
  ctx.authors = kAuthors;
  // Read from the document and not from kVersion directly, but the text is the same: a stamped
  // version that is not three numbers makes the whole build fail here.
  auto version = parse_semver(doc->value("version", ""));
  if (!version) {
    if (error) *error = "versão inválida na configuração";
    return std::nullopt;
  }
  ctx.version = *version;
  const Json* windows = nullptr;
  if (doc->contains("app") && (*doc)["app"].contains("windows")) windows = &(*doc)["app"]["windows"];
  // The tests run left to right, so the first element is touched only once the value is known to
  // be a non-empty array. Only that first window is used as the main one.
  if (!windows || !windows->is_array() || windows->empty() || !(*windows)[0].is_object()) {
    if (error) *error = "janela principal ausente da configuração";
    return std::nullopt;
  }
  const Json& w = (*windows)[0];
  ctx.main_window.title = w.value("title", "");
  ctx.main_window.width = int_of(w, "width");
  ctx.main_window.height = int_of(w, "height");
  ctx.main_window.min_width = int_of(w, "minWidth");
  ctx.main_window.min_height = int_of(w, "minHeight");
  // The embedded document gives neither a label nor a url, so the defaults of WindowConfig, "main"
  // and "index.html", stay in place.
  if (w.contains("label") && w["label"].is_string()) ctx.main_window.label = w["label"].get<std::string>();
  if (w.contains("url") && w["url"].is_string()) ctx.main_window.url = w["url"].get<std::string>();
  if (doc->contains("plugins")) {
    const Json& p = (*doc)["plugins"];
    // These are copies, so they outlive the move of the document below; a section that is absent
    // leaves its field as a null Json.
    if (p.contains("cli")) ctx.cli_plugin = p["cli"];
    if (p.contains("updater")) ctx.updater_plugin = p["updater"];
  }
  // Must come last: "windows" and "w" point into the document, and moving it away earlier would
  // leave them reading an emptied value.
  ctx.config = std::move(*doc);
  return ctx;
}

std::optional<AppContext> app_config_build(std::string* error) {
  std::string reason;
  // The inner reason is caught in a local string so that the prefix can be put in front of it, and
  // the caller's pointer may still be null.
  auto ctx = app_context_build(&reason);
  if (!ctx) {
    if (error) *error = "não foi possível preparar o atualizador: " + reason;
    return std::nullopt;
  }
  // Only the two names and the description change. The version, authors, window settings and the
  // full document stay as the builder left them.
  ctx->product_name = kProductName;
  ctx->name = kBinaryName;
  ctx->description.clear();
  return ctx;
}

}  // namespace nv::context
