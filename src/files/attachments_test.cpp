/*
 * Exercises the attachments commands through a dispatcher and the storage functions by direct
 * calls, working on real files in temporary folders. The dispatcher runs with an inline executor,
 * so each call returns its answer at once as a success flag with JSON or an error text. Images
 * come from gdk-pixbuf, and the sweep gets a fixed time with file ages set by hand, so neither
 * depends on stored samples or on the clock. Within a test the steps build on each other: the
 * names expected later depend on the files stored earlier.
 */
#include "src/files/attachments.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/hash.h"
#include "src/bus/dispatcher.h"
#include "src/core_link/neighbours.h"
#include "src/files/commands.h"
#include "src/files/pty.h"
#include "base/text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged_user.h"

using namespace nv;
using namespace nv::files;

namespace {

struct Temp {
  nv::testing::TempDir folder{"nv-anexos"};
  // Initialised from `folder`, so it must stay declared after it.
  std::string dir = folder.str();
};

// A small image in the given format, made by the same image library.
std::string image(const char* type, int w = 3, int h = 2) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(p, 0x3366ccff);
  gchar* buf = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(p, &buf, &size, type, nullptr, nullptr);
  // Built with an explicit size, because image data contains NUL bytes.
  std::string out(buf, size);
  g_free(buf);
  g_object_unref(p);
  return out;
}

struct Commands {
  Temp temp;
  // `d` is built from this registry, so the registry has to be declared first.
  std::shared_ptr<app::StateRegistry> states = std::make_shared<app::StateRegistry>();
  app::Dispatcher d{states, app::make_inline_executor()};
  Commands() {
    // Paste and bind fetch this state when they run; it points at the test's own folder instead of
    // the system's.
    states->manage(std::make_shared<AttachmentsState>(temp.dir));
    register_attachments_commands(d);
  }
  std::pair<bool, std::string> paste(const std::string& body, std::optional<std::string> id,
                                     std::optional<std::string> name = std::nullopt, bool encode = true) {
    app::Invocation inv;
    inv.name = "attachments_save_paste";
    inv.raw = true;
    inv.body = body;
    // With `encode` false the id goes out as it is, which lets a test reach the refusal of a
    // header that is not base64url.
    if (id) inv.headers["x-norvane-attachments-id"] = encode ? base64url_encode(*id) : *id;
    if (name) inv.headers["x-norvane-suggested-name"] = base64url_encode(*name);
    return d.call_now(inv);
  }
  std::pair<bool, std::string> call(const std::string& cmd, Json args) {
    app::Invocation inv;
    inv.name = cmd;
    inv.payload = std::move(args);
    return d.call_now(inv);
  }
  std::string name_of(const std::pair<bool, std::string>& answer) {
    // A failed call is recorded with its error text and gives an empty name, instead of breaking
    // on JSON that is not there.
    EXPECT_TRUE(answer.first) << answer.second;
    return answer.first ? Json::parse(answer.second)["name"].get<std::string>() : "";
  }
};

}  // namespace

TEST(Attachments, PastesAreStoredAsPngInAPrivateFolderUnderUniqueNames) {
  Commands c;
  std::string png = image("png"), jpeg = image("jpeg");
  auto first = c.paste(jpeg, "9f3a-77", "foto.JPG");
  ASSERT_TRUE(first.first) << first.second;
  Json saved = Json::parse(first.second);
  // Holds while no other user owns this name in the fresh folder; otherwise a numbered suffix
  // would follow.
  std::string own = c.temp.dir + "/norvane-" + std::to_string(::geteuid());
  std::string folder = own + "/attachments/9f3a-77";
  EXPECT_EQ(saved, (Json{{"name", "foto.png"}, {"path", folder + "/foto.png"}}));
  // A JPEG is stored as PNG.
  EXPECT_EQ(read_file(folder + "/foto.png").value_or("").substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Checks each level that the paste had to create, not just the innermost one.
  for (const std::string& d : {own, own + "/attachments", folder}) {
    struct stat st {};
    ASSERT_EQ(::lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // "foto.jpg" turns into "foto.png", which the JPEG above already took.
  EXPECT_EQ(c.name_of(c.paste(png, "9f3a-77", "foto.jpg")), "foto (2).png");
  // "Foto.png" collides with "foto.png", and "Foto (2).png" with "foto (2).png", because case is
  // ignored; 3 is the first free number.
  EXPECT_EQ(c.name_of(c.paste(png, "9f3a-77", "Foto.jpeg")), "Foto (3).png");
  EXPECT_EQ(c.name_of(c.paste(png, "9f3a-77")), "print.png");
  // A blank suggestion counts as none, so the default name is used a second time.
  EXPECT_EQ(c.name_of(c.paste(png, "9f3a-77", "   ")), "print (2).png");
  EXPECT_EQ(c.name_of(c.paste(png, "9f3a-77", "../../x.gif")), "x.png");
  EXPECT_EQ(c.name_of(c.paste(png, "9f3a-77", "a:b.png")), "a_b.png");
  // The newline is one byte and C2 85 is two, yet each gives a single underscore.
  EXPECT_EQ(c.name_of(c.paste(png, "9f3a-77", "nome\ncom\xC2\x85linha.png")), "nome_com_linha.png");
  // The leading dot is not an extension, so ".png" is added to the whole name. It goes under
  // another id and stays out of the count below.
  EXPECT_EQ(c.name_of(c.paste(image("bmp"), "outro", ".oculto")), ".oculto.png");
  // A PNG is kept byte for byte; no ".part" file is left behind.
  EXPECT_EQ(read_file(folder + "/print.png").value_or(""), png);
  std::size_t entries = 0;
  // A ".part" file weighs 100, so a single leftover breaks the total.
  for (auto& e : std::filesystem::directory_iterator(folder)) entries += e.path().extension() == ".part" ? 100 : 1;
  // The eight are three of "foto", two of "print", and one each of "x", "a_b" and
  // "nome_com_linha".
  EXPECT_EQ(entries, 8u);

  std::set<std::string> used;
  EXPECT_EQ(attachment_unique_name("  ", "9f3a-77", used), "attachment-9f3a77");
  // Both calls fall back to the same name, and the shared set makes the second one take a number.
  EXPECT_EQ(attachment_unique_name("..", "9f3a-77", used), "attachment-9f3a77 (2)");
  EXPECT_EQ(attachment_join_inside(folder, "../fora.png"), std::nullopt);
  EXPECT_EQ(attachment_join_inside(folder, ".."), std::nullopt);
  EXPECT_EQ(attachment_join_inside(folder, "ok.png"), folder + "/ok.png");
}

TEST(Attachments, RefusedPastesLeaveNothingBehind) {
  Commands c;
  std::string png = image("png");
  // The first 33 bytes are a complete PNG header, so the body passes the format check and is
  // refused for its size, 33 bytes over the limit.
  std::string big_png = png.substr(0, 33) + std::string(kAttachmentMaxBytes, '\0');
  // A PNG whose header does not hold together.
  std::string huge = png;
  // Byte 16 is the highest byte of the width. The header's CRC no longer matches, which is what
  // refuses the image.
  huge[16] = 0x7F;
  // An absent id, an empty one and one that does not decode must all give the same answer.
  struct Case {
    std::string body;
    std::optional<std::string> id;
    bool encode;
    std::string answer;
  } cases[] = {
      {png, std::string(65, 'a'), true, "invalid_id: identificador de anexos inválido"},
      {png, std::string(""), true, "invalid_id: identificador de anexos inválido"},
      {png, std::string("a_b"), true, "invalid_id: identificador de anexos inválido"},
      {png, std::string("a.b"), true, "invalid_id: identificador de anexos inválido"},
      {png, std::nullopt, true, "invalid_id: identificador de anexos inválido"},
      {png, std::string("não base64!"), false, "invalid_id: identificador de anexos inválido"},
      {"só texto, nada de imagem", std::string("abc"), true, "invalid_image: conteúdo não é uma imagem válida"},
      {"%PDF-1.7\n", std::string("abc"), true, "invalid_image: conteúdo não é uma imagem válida"},
      {"\xFF\xD8\xFF\xE0 quebrado", std::string("abc"), true, "invalid_image: conteúdo não é uma imagem válida"},
      {huge, std::string("abc"), true, "invalid_image: conteúdo não é uma imagem válida"},
      {big_png, std::string("abc"), true, "too_large: anexo maior que 20 MB"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.paste(k.body, k.id, std::nullopt, k.encode).second, k.answer) << k.answer;
  std::string own = c.temp.dir + "/norvane-" + std::to_string(::geteuid());
  struct stat st {};
  // The refusals above come before any folder is made, so not even the application's own folder
  // exists.
  EXPECT_NE(::lstat(own.c_str(), &st), 0);

  // A link in place of the application's folder is never followed.
  Temp elsewhere;
  // The link belongs to this user, so the folder choice does not move on to "-2"; the directory
  // check then refuses it.
  ASSERT_EQ(::symlink(elsewhere.dir.c_str(), own.c_str()), 0);
  EXPECT_EQ(c.paste(png, "abc").second, "io_error: falha de disco: " + own + " não é um diretório real");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.dir));
}

// The temporary folder is shared by every user of the machine: another user's folders
// there, under the old shared name or under this user's own, are neither used nor in the way.
TEST(Attachments, AnotherUsersFolderIsNeitherUsedNorInTheWay) {
  auto other = nv::testing::unprivileged_user();
  // Handing a folder to another user takes root, so the test is skipped without it.
  if (!other || !other->other) GTEST_SKIP() << "só root cria pastas de outro usuário";
  Commands c;
  std::string own = c.temp.dir + "/norvane-" + std::to_string(::geteuid());
  // Parents come before children, because mkdir creates one level at a time.
  for (const std::string& d : {c.temp.dir + "/norvane", c.temp.dir + "/norvane/attachments", own}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0777), 0);
    ASSERT_EQ(::chown(d.c_str(), other->uid, other->gid), 0);
  }
  auto saved = c.paste(image("png"), "abc", "tela.png");
  ASSERT_TRUE(saved.first) << saved.second;
  // The plain name is owned by the other user, so the first numbered one is chosen.
  EXPECT_EQ(Json::parse(saved.second)["path"], own + "-2/attachments/abc/tela.png");
  EXPECT_TRUE(std::filesystem::is_empty(own));
  EXPECT_TRUE(std::filesystem::is_empty(c.temp.dir + "/norvane/attachments"));
}

// A name longer than a file name may be is shortened, keeping its extension, so that
// the file (and its ".part" while it is written) can be made at all.
TEST(Attachments, OverlongNamesAreShortenedKeepingTheExtension) {
  Commands c;
  std::string png = image("png");
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";  // 400 bytes of "é"
  // One long ASCII stem, one of two-byte characters that must not be cut in half, and one without
  // an extension.
  const std::string cases[] = {std::string(300, 'a') + ".jpg", accented + ".gif", std::string(255, 'b')};
  for (const auto& suggested : cases) {
    // The second round pastes the same name again, so the number has to fit within the limit as
    // well.
    for (int round = 0; round < 2; ++round) {
      std::string name = c.name_of(c.paste(png, "longos", suggested));
      SCOPED_TRACE(name);
      // The stored name may take 250 bytes, which leaves five for ".part".
      EXPECT_LE(name.size() + std::string(".part").size(), 255u);
      EXPECT_EQ(name.substr(0, 10), suggested.substr(0, 10));
      EXPECT_EQ(name.substr(name.size() - 4), ".png");
      EXPECT_TRUE(nv::utf8_valid(name));
      if (round == 1) {
        EXPECT_NE(name.find(" (2).png"), std::string::npos);
      }
    }
  }
  std::set<std::string> used;
  // Only the text from the last dot counts as the extension, so ".tar" belongs to the stem and is
  // cut off with it.
  std::string kept = attachment_unique_name(std::string(400, 'x') + ".tar.gz", "id", used);
  EXPECT_LE(kept.size(), 250u);
  EXPECT_EQ(kept.substr(kept.size() - 3), ".gz");
  // Both results are 250 bytes long: 247 + 3 at first, then 243 + 4 + 3. That is why the first
  // size can index the second name, whose last seven bytes are checked.
  EXPECT_EQ(attachment_unique_name(std::string(400, 'x') + ".tar.gz", "id", used).substr(kept.size() - 7), " (2).gz");
}

TEST(Attachments, InspectPreviewAndBind) {
  Commands c;
  std::string dir = c.temp.dir;
  // The content is no image at all: inspect and preview go by the extension, here in capitals.
  ASSERT_EQ(write_file_atomic(dir + "/foto.PNG", "abc"), "");
  ASSERT_EQ(write_file_atomic(dir + "/notas.txt", "abc"), "");
  // One byte over the limit, and below it a file of exactly the limit, which must still pass.
  ASSERT_EQ(write_file_atomic(dir + "/grande.png", std::string(kAttachmentMaxBytes + 1, 'x')), "");
  ASSERT_EQ(write_file_atomic(dir + "/limite.png", std::string(kAttachmentMaxBytes, 'x')), "");
  struct Case {
    const char* cmd;
    std::string path;
    std::pair<bool, std::string> answer;
  } cases[] = {
      {"attachments_inspect", dir + "/foto.PNG",
       {true, Json{{"name", "foto.PNG"}, {"path", dir + "/foto.PNG"}, {"bytes", 3}, {"image", true}}.dump()}},
      {"attachments_inspect", dir + "/notas.txt",
       {true, Json{{"name", "notas.txt"}, {"path", dir + "/notas.txt"}, {"bytes", 3}, {"image", false}}.dump()}},
      {"attachments_inspect", dir, {false, "not_a_file: o caminho é uma pasta, não um arquivo"}},
      {"attachments_inspect", dir + "/falta.png", {false, "not_found: arquivo não encontrado"}},
      {"attachments_inspect", dir + "/grande.png", {false, "too_large: anexo maior que 20 MB"}},
      {"attachments_preview", dir + "/falta.txt", {false, "not_an_image: o arquivo não é uma imagem"}},
      {"attachments_preview", dir + "/notas.txt", {false, "not_an_image: o arquivo não é uma imagem"}},
      {"attachments_preview", dir + "/foto.PNG", {true, "[97,98,99]"}},
      {"attachments_preview", dir + "/falta.png", {false, "not_found: arquivo não encontrado"}},
  };
  // "falta.txt" does not exist, yet it answers not_an_image, because preview tests the extension
  // before it looks at the disk.
  for (const auto& k : cases) EXPECT_EQ(c.call(k.cmd, {{"path", k.path}}), k.answer) << k.cmd << " " << k.path;
  EXPECT_TRUE(c.call("attachments_inspect", {{"path", dir + "/limite.png"}}).first);

  EXPECT_EQ(c.call("attachments_bind", {{"sessionId", "s1"}, {"attachmentsId", "b"}}).second, "null");
  // "a" is bound after "b" and then repeated, to show that the ids come back sorted and without
  // duplicates.
  EXPECT_EQ(c.call("attachments_bind", {{"sessionId", "s1"}, {"attachmentsId", "a"}}).second, "null");
  EXPECT_EQ(c.call("attachments_bind", {{"sessionId", "s1"}, {"attachmentsId", "a"}}).second, "null");
  // A refused id must leave no binding, which the take below confirms.
  EXPECT_EQ(c.call("attachments_bind", {{"sessionId", "s1"}, {"attachmentsId", "x/y"}}).second,
            "invalid_id: identificador de anexos inválido");
  auto state = c.states->get<AttachmentsState>();
  EXPECT_EQ(state->take("s1"), (std::vector<std::string>{"a", "b"}));
  // The first take removed the session's entry, so nothing is left for a second one.
  EXPECT_EQ(state->take("s1"), std::vector<std::string>{});
}

TEST(Attachments, CleanupAndTheWeeklySweep) {
  Temp t;
  std::string root = attachments_root(t.dir);
  ASSERT_EQ(make_dirs(root + "/velha/sub", 0700), "");
  ASSERT_EQ(make_dirs(root + "/recente", 0700), "");
  ASSERT_EQ(make_dirs(root + "/sessao", 0700), "");
  ASSERT_EQ(write_file_atomic(root + "/solto.png", "x"), "");
  ASSERT_EQ(write_file_atomic(root + "/velha/sub/a.png", "x"), "");
  Temp outside;
  ASSERT_EQ(write_file_atomic(outside.dir + "/valioso.txt", "x"), "");
  // Lies inside the folder that will be swept, so the removal meets a link that leads outside.
  ASSERT_EQ(::symlink(outside.dir.c_str(), (root + "/velha/atalho").c_str()), 0);
  std::time_t now = 1800000000;
  auto age = [&](const std::string& p, long days) {
    struct timespec ts[2] = {{now - days * 86400, 0}, {now - days * 86400, 0}};
    // AT_SYMLINK_NOFOLLOW would set the time of a link itself rather than that of its target.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  // Ages are set once the contents exist, because adding an entry renews the folder's own time.
  // Eight days is past the seven-day cutoff and six is not.
  age(root + "/velha", 8);
  age(root + "/recente", 6);
  age(root + "/sessao", 6);
  // Older than the cutoff but a plain file, so the sweep leaves it.
  age(root + "/solto.png", 30);
  std::vector<std::string> lines;
  auto note = [&](const std::string& l) { lines.push_back(l); };
  attachments_sweep(t.dir, now, note);
  EXPECT_EQ(lines, std::vector<std::string>{"[anexos] varredura: removidos=1"});
  struct stat st {};
  EXPECT_NE(::lstat((root + "/velha").c_str(), &st), 0);
  EXPECT_EQ(::lstat((root + "/recente").c_str(), &st), 0);
  EXPECT_EQ(::lstat((root + "/solto.png").c_str(), &st), 0);
  EXPECT_EQ(read_file(outside.dir + "/valioso.txt").value_or(""), "x");  // the link went, not its target

  lines.clear();
  attachments_cleanup(t.dir, {"sessao", "nunca-criada"}, note);
  // "sessao" is removed without a line in the log, and an id whose folder never existed is no
  // error.
  EXPECT_TRUE(lines.empty());
  EXPECT_NE(::lstat((root + "/sessao").c_str(), &st), 0);
  // The invalid id comes first, to show that it is reported and that "recente" is still removed
  // after it.
  attachments_cleanup(t.dir, {"../fora", "recente"}, note);
  EXPECT_EQ(lines, std::vector<std::string>{"[anexos] limpeza: erro=invalid_id"});
  EXPECT_NE(::lstat((root + "/recente").c_str(), &st), 0);

  // Nothing to sweep: no word.
  lines.clear();
  Temp empty;
  attachments_sweep(empty.dir, now, note);
  EXPECT_TRUE(lines.empty());
}

// Start-up registers the attachments for the core link, which ends a session's
// attachments when the session reports its result.
TEST(Attachments, ASessionsResultRemovesItsFolders) {
  Temp t;
  // Copied into a string, because the pointer from getenv may not survive the setenv below.
  std::string old = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  ::setenv("TMPDIR", t.dir.c_str(), 1);
  app::StateRegistry states;
  files_startup(states);
  // Restored right after start-up, which has read the variable by then: the state still holds the
  // test's folder further down.
  if (old.empty()) ::unsetenv("TMPDIR");
  else ::setenv("TMPDIR", old.c_str(), 1);
  auto state = states.get<AttachmentsState>();
  auto hook = states.get<core_link::AttachmentsHook>();
  // Asserted before use, because the lines below dereference both pointers.
  ASSERT_TRUE(state && hook && states.get<PtyRegistry>());
  EXPECT_EQ(state->temp_dir(), t.dir);
  // Called directly, so the id has to be encoded here: the function expects the header's form.
  ASSERT_TRUE(attachments_save_paste(t.dir, image("png"), base64url_encode("conversa-1"), std::nullopt).is_object());
  state->bind("sessao-1", "conversa-1");
  // The id was bound through the state and is taken through the hook, which shows that both work
  // on the same bindings.
  auto ids = hook->take_bound("sessao-1");
  EXPECT_EQ(ids, std::vector<std::string>{"conversa-1"});
  hook->remove_bound(ids);
  struct stat st {};
  EXPECT_NE(::lstat((attachments_root(t.dir) + "/conversa-1").c_str(), &st), 0);
  // Only the id's folder goes; the root that other ids share stays.
  EXPECT_EQ(::lstat(attachments_root(t.dir).c_str(), &st), 0);
}
