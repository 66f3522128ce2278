/*
 * Covers the panel's PDF saving at two levels: the helpers for name, document and target path are
 * called directly, while the "painel_export_pdf" command runs through a real dispatcher. A
 * scripted dialog is shared between the fixture and the dispatcher's state, so a test sets
 * `answer` before each call and afterwards reads what the command asked. Outcomes are judged by
 * the reply text and by what is left in a temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/hash.h"
#include "src/bus/dispatcher.h"
#include "src/store/painel_export.h"
#include "src/store/test_support.h"
#include "tests/support/unprivileged_user.h"

void nv_register_metrics_commands(nv::app::Dispatcher& d);

using namespace nv;
using namespace nv::app;
using namespace nv::store;
using namespace nv::store::testing;
namespace fs = std::filesystem;

namespace {

// Encodes the name as the page would, so cases can hold slashes, quotes and non-ASCII bytes
// directly.
std::string suggested(const std::string& name) { return painel_suggested_name({{"x-norvane-suggested-name", base64url_encode(name)}}); }

// Sorted because directory iteration has no fixed order. Hidden files are listed too, so a
// leftover temporary file would show up.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Answers at once instead of blocking. Until a test sets `answer`, its default is a cancelled
// dialog.
struct FakeDialog : SaveDialog {
  Choice answer;
  std::string asked_window, asked_name;
  int calls = 0;
  Choice ask(const std::string& window, const std::string& name) override {
    ++calls;
    asked_window = window;
    asked_name = name;
    return answer;
  }
};

struct ExportFixture {
  TempDir dir;
  std::shared_ptr<FakeDialog> dialog = std::make_shared<FakeDialog>();
  Dispatcher d{std::make_shared<StateRegistry>(), make_inline_executor()};
  ExportFixture() {
    nv_register_metrics_commands(d);
    // Registered under the interface type, not FakeDialog; the fixture keeps its own pointer to
    // change answers later.
    d.states().manage<SaveDialog>(dialog);
  }
  // Folds success and text into one string, so a single comparison checks both. `raw` false stands
  // for a request whose body did not arrive as raw bytes.
  std::string call(const std::string& body, std::map<std::string, std::string> headers = {}, bool raw = true) {
    Invocation inv;
    inv.name = "painel_export_pdf";
    inv.raw = raw;
    inv.body = body;
    inv.headers = std::move(headers);
    inv.window = "main";
    auto [ok, text] = d.call_now(inv);
    return (ok ? "ok " : "err ") + text;
  }
};

}  // namespace

TEST(PainelExport, SuggestedName) {
  EXPECT_EQ(painel_suggested_name({}), "painel.pdf");
  EXPECT_EQ(painel_suggested_name({{"x-norvane-suggested-name", "%%%"}}), "painel.pdf");
  // Decodes without trouble, but the two bytes are not UTF-8.
  EXPECT_EQ(painel_suggested_name({{"x-norvane-suggested-name", base64url_encode("\xff\xfe")}}), "painel.pdf");
  // Byte 0x01 is outside the base64url alphabet; the whole value is refused rather than cut at
  // that point.
  EXPECT_EQ(painel_suggested_name({{"x-norvane-suggested-name", "cGFpbmVs\x01"}}), "painel.pdf");
  // leftover bits that are not zero make the value no unpadded encoding at all
  EXPECT_EQ(painel_suggested_name({{"x-norvane-suggested-name", "YR"}}), "painel.pdf");
  // Outer spaces and "=" padding are tolerated: the seven bytes of "abc.pdf" take exactly two
  // padding signs.
  EXPECT_EQ(painel_suggested_name({{"x-norvane-suggested-name", " " + base64url_encode("abc.pdf") + "== "}}), "abc.pdf");
  // Folders go with either slash, forbidden characters are dropped, and dots and spaces are
  // trimmed from both ends. ".pdf" therefore shrinks to "pdf" before gaining its extension, and
  // mixed-case "x.Pdf" does not count as having one.
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"painel-7d-2026-03-05.pdf", "painel-7d-2026-03-05.pdf"},
      {"../relatorios/relatorio final.pdf", "relatorio final.pdf"},
      {"C:\\docs\\rel.pdf", "rel.pdf"},
      {"  ..relatorio.pdf..  ", "relatorio.pdf"},
      {"a:b*c?.PDF", "abc.pdf"},
      {"x.Pdf", "x.Pdf.pdf"},
      {".pdf", "pdf.pdf"},
      {"...", "painel.pdf"},
      {"   ", "painel.pdf"},
      {"relat\xc3\xb3rio \"m\xc3\xaas\" <1>|", "relat\xc3\xb3rio m\xc3\xaas 1.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(suggested(c.name), c.want) << c.name;
  // The stem is cut to 120 characters before ".pdf" is added.
  EXPECT_EQ(suggested(std::string(200, 'a')), std::string(120, 'a') + ".pdf");
  // The cut at 120 leaves 119 letters and a space, so trimming has to happen again after it.
  EXPECT_EQ(suggested(std::string(119, 'a') + " b"), std::string(119, 'a') + ".pdf");
}

TEST(PainelExport, DocumentChecksAndTargets) {
  auto err = [](const std::string& bytes) -> std::string {
    try {
      painel_pdf_check(bytes);
      return "ok";
    } catch (const CommandError& e) {
      return e.what();
    }
  };
  EXPECT_EQ(err("%PDF"), "invalid_pdf: o conteúdo gerado não é um PDF");
  EXPECT_EQ(err("%PDF1.4"), "invalid_pdf: o conteúdo gerado não é um PDF");
  // The five-byte header plus the filler lands exactly on the limit, which is still accepted; one
  // more byte is not.
  std::string big = "%PDF-" + std::string(kPainelPdfLimit - 5, 'x');
  EXPECT_EQ(err(big), "ok");
  EXPECT_EQ(err(big + "x"), "invalid_pdf: o PDF passa de 20 MiB");
  EXPECT_EQ(painel_target_path("/t/relatorio"), "/t/relatorio.pdf");
  EXPECT_EQ(painel_target_path("/t/relatorio.txt"), "/t/relatorio.txt.pdf");
  EXPECT_EQ(painel_target_path("/t/relatorio.PDF"), "/t/relatorio.PDF");
  // A name that is only ".pdf" has no stem, so it does not count as already ending in the
  // extension.
  EXPECT_EQ(painel_target_path("/t/.pdf"), "/t/.pdf.pdf");
}

TEST(PainelExport, CommandSavesAtomicallyThroughTheDialog) {
  ExportFixture f;
  const std::string doc = "%PDF-1.4\nconteúdo";
  EXPECT_EQ(f.call("{}", {}, false), "err invalid_pdf: o conteúdo gerado não é um PDF");
  EXPECT_EQ(f.call("%PDF"), "err invalid_pdf: o conteúdo gerado não é um PDF");
  EXPECT_EQ(f.dialog->calls, 0) << "an invalid document never opens the dialog";

  // Cancelling is a normal answer with a null path, not an error.
  f.dialog->answer = {true, std::nullopt};
  EXPECT_EQ(f.call(doc, {{"x-norvane-suggested-name", base64url_encode("painel-7d-2026-03-05.pdf")}}),
            R"(ok {"saved":false,"path":null})");
  EXPECT_EQ(f.dialog->asked_name, "painel-7d-2026-03-05.pdf");
  EXPECT_EQ(f.dialog->asked_window, "main");
  EXPECT_TRUE(entries(f.dir.path).empty());

  f.dialog->answer = {false, std::nullopt};
  EXPECT_EQ(f.call(doc), "err write_failed: o local escolhido não é um caminho de arquivo");

  // The chosen name lacks the extension, so the existing file is only reached, and replaced, after
  // ".pdf" is added.
  write_file_atomic(f.dir.path + "/relatorio.pdf", "antigo");
  f.dialog->answer = {false, f.dir.path + "/relatorio"};
  EXPECT_EQ(f.call(doc), R"(ok {"saved":true,"path":")" + f.dir.path + R"(/relatorio.pdf"})");
  EXPECT_EQ(read_file(f.dir.path + "/relatorio.pdf").value_or(""), doc);
  EXPECT_EQ(entries(f.dir.path), std::vector<std::string>{"relatorio.pdf"});
}

TEST(PainelExport, UnwritableFolderLeavesNothingBehind) {
  // Root ignores permission bits, so the read-only folder would not stop the write without
  // dropping privileges.
  nv::testing::as_unprivileged_user([] {
    ExportFixture f;
    std::string ro = f.dir.path + "/somente-leitura";
    fs::create_directory(ro);
    write_file_atomic(ro + "/painel.pdf", "antigo");
    ::chmod(ro.c_str(), 0555);
    f.dialog->answer = {false, ro + "/painel.pdf"};
    EXPECT_EQ(f.call("%PDF-1.4\n"), "err write_failed: não foi possível gravar o PDF no local escolhido");
    ::chmod(ro.c_str(), 0755);
    // The old file is alone and unchanged: the failed save neither truncated it nor left a
    // temporary one.
    EXPECT_EQ(entries(ro), std::vector<std::string>{"painel.pdf"});
    EXPECT_EQ(read_file(ro + "/painel.pdf").value_or(""), "antigo");
  });
}

TEST(PainelExport, AMissingFolderFailsCleanly) {
  ExportFixture f;
  // The missing parent folder is not created on the way.
  f.dialog->answer = {false, f.dir.path + "/nao-existe/painel.pdf"};
  EXPECT_EQ(f.call("%PDF-1.4\n"), "err write_failed: não foi possível gravar o PDF no local escolhido");
  EXPECT_TRUE(entries(f.dir.path).empty());
}
