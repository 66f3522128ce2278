#pragma once
// Links clicked in the page (a reply's Markdown, a document) leave the window for the
// user's browser. Only web and mail addresses do: a file: or a custom-scheme address in an
// engine's reply must not open a local file or start another program on a click.
#include <string>

namespace nv::app {

// http, https or mailto, in any case, with something after the scheme.
bool external_link_allowed(const std::string& uri);

}  // namespace nv::app
