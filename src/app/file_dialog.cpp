/*
 * Turns a page's JSON options into a checked request, each filter's extensions into glob patterns,
 * and the chosen paths back into JSON. The functions keep no state between calls. Parsing stops at
 * the first member of the wrong type: the two small readers write its message, and
 * open_dialog_request gives nullopt instead of a half-filled request.
 */
#include "src/app/file_dialog.h"

#include <cctype>

namespace nv::app {

namespace {

// An absent or null member succeeds and leaves `out` as it was, which is how the defaults in
// OpenDialogRequest survive.
bool read_text(const Json& o, const char* key, std::string& out, std::string* error) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) {
    if (error) *error = std::string("opção `") + key + "` deve ser um texto";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool read_bool(const Json& o, const char* key, bool& out, std::string* error) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) {
    if (error) *error = std::string("opção `") + key + "` deve ser verdadeiro ou falso";
    return false;
  }
  out = it->get<bool>();
  return true;
}

}  // namespace

std::optional<OpenDialogRequest> open_dialog_request(const Json& args, std::string* error) {
  OpenDialogRequest r;
  const Json empty = Json::object();
  // Arguments that are no object, or that lack options, read from this empty object, so every
  // member takes its default.
  const Json* o = &empty;
  if (args.is_object()) {
    auto it = args.find("options");
    if (it != args.end() && !it->is_null()) {
      if (!it->is_object()) {
        if (error) *error = "opções do diálogo inválidas";
        return std::nullopt;
      }
      o = &*it;
    }
  }
  std::string def;
  if (!read_text(*o, "title", r.title, error) || !read_bool(*o, "directory", r.directory, error) ||
      !read_bool(*o, "multiple", r.multiple, error) || !read_text(*o, "defaultPath", def, error))
    return std::nullopt;
  if (!def.empty()) r.default_path = def;
  auto f = o->find("filters");
  if (f != o->end() && !f->is_null()) {
    if (!f->is_array()) {
      if (error) *error = "opção `filters` deve ser uma lista";
      return std::nullopt;
    }
    for (const auto& item : *f) {
      FileFilter ff;
      if (!item.is_object() || !read_text(item, "name", ff.name, error)) {
        // The general text fills in only while `error` is empty, so the more exact message from
        // read_text about `name` is kept. Callers pass in an empty string.
        if (error && error->empty()) *error = "filtro do diálogo inválido";
        return std::nullopt;
      }
      auto ex = item.find("extensions");
      if (ex != item.end() && ex->is_array())
        for (const auto& e : *ex)
          if (e.is_string() && !e.get<std::string>().empty()) ff.extensions.push_back(e.get<std::string>());
      if (!ff.extensions.empty()) r.filters.push_back(std::move(ff));
    }
  }
  return r;
}

std::vector<std::string> filter_patterns(const FileFilter& f) {
  std::vector<std::string> out;
  for (const auto& ext : f.extensions) {
    if (ext == "*") {
      out.push_back("*");
      continue;
    }
    std::string pat = "*.";
    // The unsigned type matters: std::isalpha is undefined for negative values, which UTF-8 bytes
    // can be in a plain char.
    for (unsigned char c : ext) {
      if (std::isalpha(c)) {
        pat += '[';
        pat += static_cast<char>(std::tolower(c));
        pat += static_cast<char>(std::toupper(c));
        pat += ']';
      } else if (c == '*' || c == '?' || c == '[' || c == ']') {
        // Glob characters in an extension are taken literally.
        pat += '[';
        // A literal "[" becomes "[[]", a set holding just that character.
        pat += static_cast<char>(c);
        pat += ']';
      } else {
        pat += static_cast<char>(c);
      }
    }
    out.push_back(pat);
  }
  return out;
}

Json open_dialog_answer(const std::vector<std::string>& chosen, bool multiple) {
  // Tested before `multiple`, so a dialog closed without a choice gives null and not an empty
  // list.
  if (chosen.empty()) return nullptr;
  if (!multiple) return chosen.front();
  Json list = Json::array();
  for (const auto& p : chosen) list.push_back(p);
  return list;
}

}  // namespace nv::app
