#pragma once
// Saving the metrics panel's PDF: the page sends the finished document as a raw body with
// a suggested file name; the user picks the place in the desktop's save dialog and the
// bytes are written there atomically.
#include <map>
#include <optional>
#include <string>

#include "base/json.h"

namespace nv::store {

// The desktop's save dialog, lent by the window process (the store has no display).
// `ask` blocks until the user answers.
struct SaveDialog {
  struct Choice {
    bool cancelled = true;
    std::optional<std::string> path;  // absent when the chosen place is not a local file
  };
  virtual ~SaveDialog() = default;
  virtual Choice ask(const std::string& window, const std::string& suggested_name) = 0;
};

constexpr std::size_t kPainelPdfLimit = 20u * 1024u * 1024u;

// The proposed file name from the request headers ("x-norvane-suggested-name", unpadded
// base64url of UTF-8); anything unusable falls back to "painel.pdf".
std::string painel_suggested_name(const std::map<std::string, std::string>& headers);

// Fails with the "invalid_pdf: …" texts when the bytes are not a PDF the panel may save.
void painel_pdf_check(const std::string& bytes);

// The file the document goes to: the chosen path, with ".pdf" added unless it already
// ends in it (any case).
std::string painel_target_path(const std::string& chosen);

// Writes the bytes through a hidden temporary file beside the target and a rename;
// {saved: true, path}. Fails with "write_failed: …" leaving no temporary file behind.
Json painel_write(const std::string& chosen, const std::string& bytes);

}  // namespace nv::store
