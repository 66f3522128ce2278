/*
 * Asks an HTTPS endpoint for a release manifest, then downloads, verifies and installs the package
 * it names. updater_build turns the application's configuration into an UpdaterConfig, which both
 * HttpUpdater methods read. check yields a FoundUpdate with address and signature, and
 * download_and_install takes it from there. The package reaches install_package only after its
 * signature holds and its signed comment names the offered version. Failures travel as text, not
 * as exceptions.
 */
#include "src/update/updater.h"

#include <sys/utsname.h>

#include <cstdlib>

#include "base/text.h"
#include "src/update/fetch.h"
#include "src/update/minisign.h"
#include "src/update/version.h"

namespace nv::update {

namespace {

// Limits for the two fetches, 1048576 and 1073741824. They matter because each answer's body is
// held in memory as a whole.
constexpr std::size_t kManifestCap = 1 << 20;
constexpr std::size_t kPackageCap = std::size_t(1) << 30;

std::string machine_arch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "amd64") return "x86_64";
  if (m == "arm64") return "aarch64";
  // Matches i386 to i686: for "i586" the size is 4 and the text from index 2 is "86". Names that
  // match no rule are returned as the kernel gives them.
  if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") return "i686";
  if (starts_with(m, "armv7")) return "armv7";
  return m;
}

#ifdef NV_UPDATE_TEST_SETTINGS
// Test builds only: the update server, its trust anchor, the verification key and the
// kind of installation come from the environment, so a test can stand a loopback
// server with its own certificate and key in for the real ones. A release build has
// none of this.
void apply_test_settings(UpdaterConfig& c) {
  auto env = [](const char* name) -> const char* { return std::getenv(name); };
  if (const char* v = env("NORVANE_UPDATE_TEST_ENDPOINT")) c.endpoint = v;
  if (const char* v = env("NORVANE_UPDATE_TEST_PUBKEY")) c.pubkey = v;
  if (const char* v = env("NORVANE_UPDATE_TEST_CA")) c.ca_file = v;
  if (const char* v = env("NORVANE_UPDATE_TEST_BUNDLE")) {
    c.installation.type = bundle_type_from_word(v);
    // The word has to follow the type: the type chooses how the package is installed, the word
    // goes into the values used for the request and the manifest lookup.
    c.values.bundle_type = bundle_type_word(c.installation.type);
  }
}
#endif

}  // namespace

std::optional<UpdaterConfig> updater_config_from(const context::AppContext& ctx, std::string* error) {
  const Json& plugin = ctx.updater_plugin;
  auto fail = [&](const std::string& why) -> std::optional<UpdaterConfig> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (!plugin.is_object()) return fail("configuração do atualizador ausente");
  auto endpoints = plugin.find("endpoints");
  // The order matters: element 0 may be read only once the value is known to be a non-empty array.
  // Further endpoints are ignored.
  if (endpoints == plugin.end() || !endpoints->is_array() || endpoints->empty() || !(*endpoints)[0].is_string())
    return fail("endereço de atualização ausente da configuração");
  UpdaterConfig c;
  c.endpoint = (*endpoints)[0].get<std::string>();
  // A missing key is no error here, so checks still work; download_and_install parses the key
  // before it fetches.
  if (auto key = plugin.find("pubkey"); key != plugin.end() && key->is_string()) c.pubkey = key->get<std::string>();
  c.values.target = "linux";
  c.values.arch = machine_arch();
  c.values.current_version = std::to_string(ctx.version.major) + "." + std::to_string(ctx.version.minor) + "." +
                             std::to_string(ctx.version.patch);
  c.installation = installation_detect();
  c.values.bundle_type = bundle_type_word(c.installation.type);
#ifdef NV_UPDATE_TEST_SETTINGS
  // Runs last, so the environment overrides everything set above.
  apply_test_settings(c);
#endif
  return c;
}

CheckResult HttpUpdater::check() {
  // The values are filled in before the address is checked, so the text that is checked is the
  // text that is fetched.
  std::string address = endpoint_fill(config_.endpoint, config_.values);
  if (auto why = endpoint_check(address); !why.empty())
    return "endpoint de atualização inválido `" + utf8_sanitize(address) + "`: " + why;
  // Parsed before the request, so an unreadable local version fails without contacting the server.
  auto current = version_parse(config_.values.current_version);
  if (!current) return "versão atual inválida: " + config_.values.current_version;

  FetchOptions options;
  options.cap = kManifestCap;
  options.ca_file = config_.ca_file;
  auto got = https_get(address, options);
  if (auto* err = std::get_if<std::string>(&got)) return *err;
  const Fetched& answer = std::get<Fetched>(got);
  // No content: the server has nothing newer for this copy.
  if (answer.status == 204) return std::monostate{};
  if (answer.status < 200 || answer.status >= 300)
    return "o servidor de atualização respondeu com o status " + std::to_string(answer.status);

  auto parsed = manifest_parse(answer.body, platform_keys(config_.values));
  if (auto* err = std::get_if<std::string>(&parsed)) return *err;
  Release& release = std::get<Release>(parsed);
  // An equal or older release is no update: with 2.1.0 running, a manifest offering 2.1.0 or 2.0.9
  // gives the same result as status 204.
  if (version_compare(release.parsed, *current) <= 0) return std::monostate{};
  return FoundUpdate{release.version, release.notes, release.url, release.signature};
}

std::string HttpUpdater::download_and_install(const FoundUpdate& update) {
  // Nothing is fetched, let alone installed, without a key to check it against.
  std::string key_error;
  auto key = minisign_key_parse(config_.pubkey, &key_error);
  if (!key) return key_error;

  FetchOptions options;
  options.cap = kPackageCap;
  // Fifteen minutes, since a package can be far larger than a manifest.
  options.timeout_seconds = 900;
  options.ca_file = config_.ca_file;
  auto got = https_get(update.url, options);
  if (auto* err = std::get_if<std::string>(&got)) return *err;
  Fetched& answer = std::get<Fetched>(got);
  // An error page must not go on to verification, where it would be reported as a bad signature.
  if (answer.status < 200 || answer.status >= 300)
    return "Download request failed with status: " + std::to_string(answer.status);

  std::string comment;
  // The comment is filled only when both signatures hold, so the version test below reads signed
  // text.
  if (auto why = minisign_verify(*key, answer.body, update.signature, &comment); !why.empty()) return why;
  // A package signed with the real key for an older release must not pass for the
  // version the manifest offers: the signed comment names the version it is.
  if (!text_names_version(comment, update.version))
    return "a assinatura não é da versão " + utf8_sanitize(update.version) + " (comentário confiável: " +
           one_line(utf8_sanitize(comment)) + ")";

  const char* path = std::getenv("PATH");
  // An unset or empty PATH is replaced by the usual system directories, so the installer always
  // gets a search path.
  return install_package(config_.installation, answer.body, update.version,
                         path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
}

// Returns null with the reason when either stage fails. Only the second stage adds its own prefix;
// the text from app_config_build is passed on unchanged.
std::unique_ptr<UpdateFacility> updater_build(std::string* error) {
  std::string why;
  auto ctx = context::app_config_build(&why);
  if (!ctx) {
    if (error) *error = why;
    return nullptr;
  }
  auto config = updater_config_from(*ctx, &why);
  if (!config) {
    if (error) *error = "não foi possível preparar o atualizador: " + why;
    return nullptr;
  }
  return std::make_unique<HttpUpdater>(std::move(*config));
}

}  // namespace nv::update
