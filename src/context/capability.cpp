/*
 * Decides whether a window's page may call a plug-in command. Grants are written per area,
 * flattened once into a table of full keys with window patterns, and each request is checked
 * against that table: first the key, then the window label, then, for spawning, the arguments.
 * Whatever matches no entry is refused. The withheld commands are a separate question that the
 * check itself does not ask.
 */
#include "src/context/capability.h"

#include "base/text.h"
#include "src/context/app_context.h"

namespace nv::context {

namespace {

struct Area {
  const char* area;
  std::vector<const char*> commands;
};

// The granted permissions resolved per area; anything absent is refused.
const std::vector<Area>& granted() {
  // A command added here is granted to both window patterns at once, since the table builder gives
  // every entry the same two.
  static const std::vector<Area> areas = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"clipboard-manager", {"read_image"}},
      {"dialog", {"open"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"shell", {"kill", "spawn", "stdin_write"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
        "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  return areas;
}

}  // namespace

const std::vector<CapabilityEntry>& capability_table() {
  // Filled on the first call and shared afterwards. Area "event" with command "emit" becomes the
  // key "plugin:event|emit", and the order follows the list above.
  static const std::vector<CapabilityEntry> table = [] {
    std::vector<CapabilityEntry> t;
    for (const auto& a : granted())
      for (const char* c : a.commands)
        t.push_back({std::string("plugin:") + a.area + "|" + c, {"main", "project-*"}});
    return t;
  }();
  return table;
}

// With "project-*" the star is cut off and the rest, "project-", must begin the label: "project-1"
// matches, "project" and "projects-1" do not. Without a final star the whole label must be equal,
// including upper and lower case.
bool window_pattern_matches(std::string_view pattern, std::string_view label) {
  if (!pattern.empty() && pattern.back() == '*') return starts_with(label, pattern.substr(0, pattern.size() - 1));
  return pattern == label;
}

bool shell_scope_allows(const Json& args) {
  if (!args.is_object()) return false;
  auto program = args.find("program");
  // The program is compared as exact text, so a full path ending in the same file name is refused.
  if (program == args.end() || !program->is_string() || program->get<std::string>() != kCoreProgram) return false;
  auto options = args.find("options");
  bool sidecar = options != args.end() && options->is_object() && options->value("sidecar", false) == true;
  if (!sidecar) return false;
  auto a = args.find("args");
  // Absent, null, an empty array and an empty string all count as no arguments. Any other value is
  // refused, even an array holding one empty string.
  if (a == args.end() || a->is_null()) return true;
  return (a->is_array() && a->empty()) || (a->is_string() && a->get<std::string>().empty());
}

// These three keys are also in the granted table, so plugin_command_check can accept them. A
// caller has to ask this function as well to learn that they are not served.
bool plugin_command_withheld(std::string_view key) {
  return key == "plugin:shell|spawn" || key == "plugin:shell|kill" || key == "plugin:shell|stdin_write";
}

std::optional<std::string> plugin_command_check(std::string_view window, std::string_view key, const Json& args) {
  const std::string refused = std::string(key) + " not allowed";
  for (const auto& e : capability_table()) {
    // Keys are compared whole, so a trailing blank is enough to miss. Each key appears once in the
    // table, and the first match therefore settles the answer.
    if (e.key != key) continue;
    bool window_ok = false;
    for (const auto& w : e.windows) window_ok = window_ok || window_pattern_matches(w, window);
    if (!window_ok) return refused + " on window " + std::string(window);
    // Reached only when the window already matched, so a wrong window is reported before wrong
    // arguments.
    if (key == "plugin:shell|spawn" && !shell_scope_allows(args)) return refused + " by the shell scope";
    return std::nullopt;
  }
  // The key is in no entry, whatever the window; the text carries no further reason.
  return refused;
}

}  // namespace nv::context
