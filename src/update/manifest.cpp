/*
 * Builds the address the updater asks and reads the release out of the JSON that comes back.
 * endpoint_fill puts encoded values into the template, and manifest_parse takes the keys in the
 * order platform_keys gives them and returns a Release or the first fault it meets. endpoint_check
 * judges the package address here and each hop of https_get, so both obey one rule.
 */
#include "src/update/manifest.h"

#include <cctype>

#include "base/json.h"
#include "base/text.h"

namespace nv::update {

namespace {

// The manifest's faults, all under one heading.
std::string invalid(const std::string& why) {
  std::string text = "manifesto de atualização inválido: ";
  text.append(why);
  return text;
}

// Leaves letters, digits and "-._~" alone and writes other bytes as two hex digits: '+' is 0x2B,
// so "1.2.0+b1" becomes "1.2.0%2Bb1".
std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Goes on searching after the inserted text, so a value is not expanded again. `from` must not be
// empty.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A member of another type counts as absent: "notes": 5 gives no notes.
std::optional<std::string> text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string endpoint_fill(const std::string& url_template, const EndpointValues& v) {
  std::string out = url_template;
  replace_all(out, "{{target}}", percent_encode(v.target));
  replace_all(out, "{{arch}}", percent_encode(v.arch));
  replace_all(out, "{{current_version}}", percent_encode(v.current_version));
  replace_all(out, "{{bundle_type}}", percent_encode(v.bundle_type));
  return out;
}

std::string endpoint_check(const std::string& address) {
  auto colon = address.find("://");
  if (colon == std::string::npos) return "falta o esquema";
  if (to_lower_ascii(address.substr(0, colon)) != "https") return "só endereços https são aceitos";
  std::string rest = address.substr(colon + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  // The user part and port are not the host: "user@h:8443" leaves "h:8443", which passes, while
  // ":8443" alone is refused.
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (host.empty() || host[0] == ':') return "falta o servidor";
  for (char c : address)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return "caractere inválido no endereço";
  return "";
}

std::vector<std::string> platform_keys(const EndpointValues& v) {
  std::string base = v.target + "-" + v.arch;
  return {base + "-" + v.bundle_type, base};
}

std::variant<Release, std::string> manifest_parse(const std::string& body, const std::vector<std::string>& keys) {
  auto doc = json_parse(body);
  if (!doc || !doc->is_object()) return invalid("não é um objeto JSON");
  Release r;
  auto version = text_member(*doc, "version");
  if (!version) return invalid("falta `version`");
  auto parsed = version_parse(*version);
  if (!parsed) return invalid("versão `" + utf8_sanitize(*version) + "` fora do formato semântico");
  r.version = *version;
  // The prefix goes only after version_parse has accepted the text: "v3.0.0" is kept as "3.0.0".
  if (r.version[0] == 'v' || r.version[0] == 'V') r.version.erase(0, 1);
  r.parsed = *parsed;
  r.notes = text_member(*doc, "notes");
  r.pub_date = text_member(*doc, "pub_date");

  const Json* source = &*doc;
  auto platforms = doc->find("platforms");
  if (platforms != doc->end()) {
    if (!platforms->is_object()) return invalid("`platforms` não é um objeto");
    // Once `platforms` exists, a `url` and `signature` at the top level no longer count.
    source = nullptr;
    for (const auto& key : keys) {
      auto it = platforms->find(key);
      if (it != platforms->end() && it->is_object()) {
        // The first key with an object wins; an entry of another type is passed over. `source`
        // points into `doc`, which must outlive it.
        source = &*it;
        break;
      }
    }
    if (!source) return "o manifesto não oferece pacote para " + (keys.empty() ? std::string() : keys.back());
  }
  auto url = text_member(*source, "url");
  auto signature = text_member(*source, "signature");
  if (!url || url->empty()) return invalid("falta `url`");
  // A signature of blanks counts as missing, but a real one is stored untrimmed.
  if (!signature || trim(*signature).empty()) return invalid("falta `signature`");
  if (auto why = endpoint_check(*url); !why.empty())
    return invalid("endereço do pacote `" + utf8_sanitize(*url) + "`: " + why);
  r.url = *url;
  r.signature = *signature;
  return r;
}

}  // namespace nv::update
