#include "src/app/clipboard_gtk.h"

#include <gtk/gtk.h>

#include <algorithm>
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

using Plain = Shell::PluginHandler;

// Each handler runs on the main thread, where GTK's clipboard and the images live.
template <typename Handler>
Handler on_main(Handler fn) {
  return [fn](const std::string& window, const Json& args, auto respond) {
    Shell::instance().run_on_main([fn, window, args, respond] { fn(window, args, respond); });
  };
}

// RGBA of 8 bits a channel, rows without padding: what the page is given, kept as is.
bool packed_rgba(GdkPixbuf* p) {
  return gdk_pixbuf_get_colorspace(p) == GDK_COLORSPACE_RGB && gdk_pixbuf_get_bits_per_sample(p) == 8 &&
         gdk_pixbuf_get_n_channels(p) == 4 && gdk_pixbuf_get_has_alpha(p) &&
         gdk_pixbuf_get_rowstride(p) == gdk_pixbuf_get_width(p) * 4;
}

// Every pixel opaque: an image without alpha, or whose alpha is 255 throughout.
bool opaque(GdkPixbuf* p) {
  if (!gdk_pixbuf_get_has_alpha(p)) return true;
  if (gdk_pixbuf_get_bits_per_sample(p) != 8 || gdk_pixbuf_get_n_channels(p) != 4) return false;
  int width = gdk_pixbuf_get_width(p), height = gdk_pixbuf_get_height(p), stride = gdk_pixbuf_get_rowstride(p);
  const guchar* pixels = gdk_pixbuf_read_pixels(p);
  for (int y = 0; y < height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    guchar all = 255;
    for (int x = 0; x < width; ++x) all &= row[x * 4 + 3];
    if (all != 255) return false;
  }
  return true;
}

// Keeps the clipboard's image for the page, with an alpha channel of 8 bits whatever the
// clipboard held (an image that already has one is kept without a copy); answers its id.
void hold(GdkPixbuf* pixbuf, const Responder& respond) {
  if (!pixbuf) return respond(false, "a área de transferência não tem imagem");
  GdkPixbuf* rgba = packed_rgba(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf)) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba) != 8) {
    if (rgba) g_object_unref(rgba);
    return respond(false, "imagem da área de transferência em formato não suportado");
  }
  std::int64_t rid = images().next++;
  images().held[rid] = rgba;
  respond(true, std::to_string(rid));
}

// GTK's own choice: PNG, else JPEG, GIF or BMP.
void read_any(GtkClipboard* clipboard, Responder* pending) {
  gtk_clipboard_request_image(
      clipboard,
      [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
        std::unique_ptr<Responder> respond(static_cast<Responder*>(data));
        hold(pixbuf, *respond);
      },
      pending);
}

// The program that owns the clipboard writes the image in the format asked for, and for a
// screen-sized image a GTK program takes about twice as long to write PNG (the format GTK
// asks for first) as TIFF, which also reads back faster. TIFF goes through premultiplied
// alpha, which rounds the colours of translucent pixels: it is kept only when every pixel
// is opaque, else the image is asked for again the usual way, so the page always gets
// the pixels exactly as copied.
void read_clipboard_image(Responder respond) {
  auto* pending = new Responder(std::move(respond));
  gtk_clipboard_request_targets(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard* clipboard, GdkAtom* atoms, gint n, gpointer data) {
        auto* pending = static_cast<Responder*>(data);
        GdkAtom tiff = gdk_atom_intern_static_string("image/tiff");
        if (std::find(atoms, atoms + std::max(n, 0), tiff) == atoms + std::max(n, 0)) return read_any(clipboard, pending);
        gtk_clipboard_request_contents(
            clipboard, tiff,
            [](GtkClipboard* clipboard, GtkSelectionData* selection, gpointer data) {
              auto* pending = static_cast<Responder*>(data);
              GdkPixbuf* pixbuf = selection ? gtk_selection_data_get_pixbuf(selection) : nullptr;
              if (pixbuf && opaque(pixbuf)) {
                std::unique_ptr<Responder> respond(pending);
                hold(pixbuf, *respond);
                g_object_unref(pixbuf);
                return;
              }
              if (pixbuf) g_object_unref(pixbuf);
              read_any(clipboard, pending);
            },
            pending);
      },
      pending);
}

}  // namespace

void serve_clipboard_images(Shell& shell) {
  shell.set_plugin_handler("plugin:clipboard-manager|read_image",
                           on_main<Plain>([](const std::string&, const Json&, Responder respond) {
                             read_clipboard_image(std::move(respond));
                           }));
  shell.set_plugin_handler("plugin:image|size", on_main<Plain>([](const std::string&, const Json& args, Responder respond) {
    GdkPixbuf* img = held_image(args);
    if (!img) return respond(false, "imagem desconhecida");
    respond(true, json_dump(Json{{"width", gdk_pixbuf_get_width(img)}, {"height", gdk_pixbuf_get_height(img)}}));
  }));
  // The pixels as bytes, the rows without their padding: a screen-sized image is tens of
  // megabytes, handed over as the image holds them (it stays alive until they are sent).
  shell.set_plugin_bytes_handler(
      "plugin:image|rgba", on_main<Shell::BytesHandler>([](const std::string&, const Json& args, BytesResponder respond) {
        GdkPixbuf* img = held_image(args);
        if (!img) return respond(false, "imagem desconhecida", {});
        int width = gdk_pixbuf_get_width(img), height = gdk_pixbuf_get_height(img);
        const std::size_t row = static_cast<std::size_t>(width) * 4;
        const guchar* pixels = gdk_pixbuf_read_pixels(img);
        if (packed_rgba(img)) {
          std::shared_ptr<const void> owner(g_object_ref(img), [](const void* p) { g_object_unref(const_cast<void*>(p)); });
          return respond(true, "", {reinterpret_cast<const char*>(pixels), row * static_cast<std::size_t>(height), owner});
        }
        int stride = gdk_pixbuf_get_rowstride(img);
        std::string bytes;
        bytes.reserve(row * static_cast<std::size_t>(height));
        for (int y = 0; y < height; ++y)
          bytes.append(reinterpret_cast<const char*>(pixels + static_cast<std::ptrdiff_t>(y) * stride), row);
        respond(true, "", SharedBytes::of(std::move(bytes)));
      }));
  shell.set_plugin_handler("plugin:resources|close", on_main<Plain>([](const std::string&, const Json& args, Responder respond) {
    if (GdkPixbuf* img = held_image(args)) {
      images().held.erase(args["rid"].get<std::int64_t>());
      g_object_unref(img);
    }
    respond(true, "null");
  }));
}

}  // namespace nv::app
