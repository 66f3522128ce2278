#include "src/app/clipboard_gtk.h"

#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/json.h"
#include "src/app/shell.h"

namespace nv::app {

namespace {

// Images read from the clipboard until the page closes them; main thread only.
struct Images {
  std::int64_t next = 1;
  std::map<std::int64_t, GdkPixbuf*> held;
};
Images& images() {
  static Images i;
  return i;
}

GdkPixbuf* held_image(const Json& args) {
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer()) return nullptr;
  auto it = images().held.find(args["rid"].get<std::int64_t>());
  return it == images().held.end() ? nullptr : it->second;
}

// Each handler runs on the main thread, where GTK's clipboard and the images live.
Shell::PluginHandler on_main(Shell::PluginHandler fn) {
  return [fn](const std::string& window, const Json& args, Responder respond) {
    Shell::instance().run_on_main([fn, window, args, respond] { fn(window, args, respond); });
  };
}

}  // namespace

void serve_clipboard_images(Shell& shell) {
  shell.set_plugin_handler("plugin:clipboard-manager|read_image", on_main([](const std::string&, const Json&, Responder respond) {
    auto pending = std::make_unique<Responder>(std::move(respond));
    gtk_clipboard_request_image(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
          std::unique_ptr<Responder> respond(static_cast<Responder*>(data));
          if (!pixbuf) return (*respond)(false, "a área de transferência não tem imagem");
          // With an alpha channel of 8 bits, whatever the clipboard held.
          GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
          if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba) != 8) {
            if (rgba) g_object_unref(rgba);
            return (*respond)(false, "imagem da área de transferência em formato não suportado");
          }
          std::int64_t rid = images().next++;
          images().held[rid] = rgba;
          (*respond)(true, std::to_string(rid));
        },
        pending.release());
  }));
  shell.set_plugin_handler("plugin:image|size", on_main([](const std::string&, const Json& args, Responder respond) {
    GdkPixbuf* img = held_image(args);
    if (!img) return respond(false, "imagem desconhecida");
    respond(true, json_dump(Json{{"width", gdk_pixbuf_get_width(img)}, {"height", gdk_pixbuf_get_height(img)}}));
  }));
  // The pixels as bytes, the rows without their padding: a screen-sized image is tens of
  // megabytes, which the page asks for over the raw road.
  shell.set_plugin_bytes_handler("plugin:image|rgba", on_main([](const std::string&, const Json& args, Responder respond) {
    GdkPixbuf* img = held_image(args);
    if (!img) return respond(false, "imagem desconhecida");
    int width = gdk_pixbuf_get_width(img), height = gdk_pixbuf_get_height(img);
    int stride = gdk_pixbuf_get_rowstride(img);
    const guchar* pixels = gdk_pixbuf_read_pixels(img);
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    std::string bytes;
    bytes.reserve(row * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
      bytes.append(reinterpret_cast<const char*>(pixels + static_cast<std::ptrdiff_t>(y) * stride), row);
    respond(true, bytes);
  }));
  shell.set_plugin_handler("plugin:resources|close", on_main([](const std::string&, const Json& args, Responder respond) {
    if (GdkPixbuf* img = held_image(args)) {
      images().held.erase(args["rid"].get<std::int64_t>());
      g_object_unref(img);
    }
    respond(true, "null");
  }));
}

}  // namespace nv::app
