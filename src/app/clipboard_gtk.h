#pragma once
// The image on the desktop's clipboard, for the composer's paste when the web view hands
// the page no image of its own (WebKitGTK keeps a copied image out of the paste event).
namespace nv::app {

class Shell;

// Serves "plugin:clipboard-manager|read_image" (the clipboard's image as a resource id),
// "plugin:image|rgba" and "plugin:image|size" (its pixels, 8-bit RGBA rows without
// padding, and its size) and "plugin:resources|close" (forget it).
void serve_clipboard_images(Shell& shell);

}  // namespace nv::app
