#include "src/app/windows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/hash.h"
#include "src/bus/events_handle.h"
#include "src/app/project_windows.h"
#include "tests/support/windows_fakes.h"
#include "src/files/commands.h"
#include "src/files/ops.h"
#include "src/files/watch.h"

using namespace nv;
using namespace nv::app;
using namespace nv::app::testing;
namespace fs = std::filesystem;

namespace {

// Rebuilds the expected label straight from the hash instead of calling `project_key`, so a change
// in the prefix, the hash or the length of 12 shows up as a failure. It gives the unnumbered label
// only; tests append "-2" or "-3" themselves.
std::string label_of(const std::string& canonical) { return "project-" + sha256_hex(canonical).substr(0, 12); }

}  // namespace

TEST(Windows, LabelsAndTheirCollisions) {
  std::string path = "/home/ana/projeto";
  std::string base = label_of(path);
  EXPECT_EQ(project_key(path), sha256_hex(path));
  std::set<std::string> taken;
  // Captures the set by reference, so each reassignment of `taken` below changes the answers
  // without a new lambda.
  auto is_taken = [&](const std::string& l) { return taken.count(l) != 0; };
  EXPECT_EQ(project_window_label(path, is_taken), base);
  taken = {base};
  EXPECT_EQ(project_window_label(path, is_taken), base + "-2");
  taken = {base, base + "-2"};
  EXPECT_EQ(project_window_label(path, is_taken), base + "-3");
  taken = {base, base + "-3"};  // the first free number wins
  EXPECT_EQ(project_window_label(path, is_taken), base + "-2");
  // Invalid UTF-8 is replaced before hashing.
  EXPECT_EQ(project_key("/p/\xff"), sha256_hex("/p/\xEF\xBF\xBD"));
  EXPECT_EQ(project_window_title("/home/ana/projeto"), "/home/ana/projeto \u2014 Norvane");
}

TEST(Windows, FolderChecks) {
  App app;
  std::string ok = app.folder("ok");
  std::ofstream(app.dir / "file.txt") << "x";
  // Folders whose names end in a blank or a line feed, beside the one named "ok".
  std::string blank = app.folder("ok "), newline = app.folder("ok\n");
  struct {
    std::string text;
    std::string result;  // canonical path, or the error text
  } cases[] = {
      {"", "caminho do projeto vazio"},
      {" \t\n ", "caminho do projeto vazio"},
      {"\u00a0\u2003", "caminho do projeto vazio"},
      {"  " + ok + "  ", ok},
      {"\u00a0" + ok + "/\u3000", ok},
      {ok + "/../ok/", ok},
      {" " + app.dir.string() + "/falta ", "pasta `" + app.dir.string() + "/falta` inacessível: No such file or directory"},
      {(app.dir / "file.txt").string(), "`" + (app.dir / "file.txt").string() + "` não é uma pasta"},
      {blank, blank},
      {newline, newline},
      {ok + "\t", ok},  // no folder of that exact name: the blank is forgiven
  };
  // Path and error text share one string, so a single table covers both outcomes. Only
  // `CommandError` is caught: another exception type would end the test as a failure.
  for (auto& c : cases) {
    std::string got;
    try {
      got = project_path_validate(c.text);
    } catch (const CommandError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(Windows, GitEntryFollowsLinks) {
  App app;
  std::string with_dir = app.folder("a"), with_file = app.folder("b"), dangling = app.folder("c"), none = app.folder("d");
  fs::create_directory(with_dir + "/.git");
  // A linked worktree has a `.git` file instead of a directory. The target it names does not exist
  // here, and the entry must still count.
  std::ofstream(with_file + "/.git") << "gitdir: /elsewhere\n";
  // The link itself exists but its target is not created, so a check that did not follow links
  // would wrongly report a repository.
  fs::create_symlink(app.dir / "nothing", dangling + "/.git");
  EXPECT_TRUE(path_has_git(with_dir));
  EXPECT_TRUE(path_has_git(with_file));
  EXPECT_FALSE(path_has_git(dangling));
  EXPECT_FALSE(path_has_git(none));
}

TEST(Windows, OpeningChoosesCurrentExistingOrNew) {
  App app;
  std::string a = app.folder("a"), b = app.folder("b");
  fs::create_directory(a + "/.git");

  // "main" is free: it takes the folder, gets its title and the event.
  auto r = app.open(a, "main");
  EXPECT_EQ(r.target, WindowTarget::Current);
  EXPECT_EQ(project_window_target_json(r).dump(), "{\"target\":\"current\",\"project\":{\"path\":\"" + a +
                                                      "\",\"hasGit\":true}}");
  EXPECT_EQ(app.wp->get("main"), (ProjectInfo{a, true}));
  EXPECT_EQ(app.reg->project_of("main"), a);
  EXPECT_EQ(app.ops->titles["main"], a + " \u2014 Norvane");
  ASSERT_EQ(app.sink->items.size(), 1u);
  EXPECT_EQ(app.sink->items[0].window, "main");
  EXPECT_EQ(app.sink->items[0].event, "project://opened");
  EXPECT_EQ(app.sink->items[0].payload.dump(), "{\"path\":\"" + a + "\",\"hasGit\":true}");
  EXPECT_EQ(app.table->rows.count(a), 1u);
  // The window that takes the folder is also brought to the front, exactly once.
  EXPECT_EQ(app.ops->focused, std::vector<std::string>{"main"});

  // The same folder through other spellings only focuses "main"; nothing is written.
  int writes = app.table->writes;
  fs::create_directory_symlink(a, app.dir / "link");
  // The spellings cover a trailing separator, a symlink, a `..` step and surrounding blanks. The
  // caller "elsewhere" is not registered, which shows that a window already showing the folder is
  // found without regard to who asks.
  for (std::string spelling : {a + "/", (app.dir / "link").string(), b + "/../a", " " + a + " "}) {
    auto again = app.open(spelling, "elsewhere");
    EXPECT_EQ(again.target, WindowTarget::Existing) << spelling;
    EXPECT_EQ(again.project, (ProjectInfo{a, true})) << spelling;
  }
  EXPECT_EQ(app.table->writes, writes);
  EXPECT_EQ(app.sink->items.size(), 1u);
  EXPECT_EQ(app.ops->focused.back(), "main");

  // Another folder while "main" is taken: a new window, bound before it exists.
  auto n = app.open(b, "main");
  EXPECT_EQ(n.target, WindowTarget::New);
  std::string label = label_of(b);
  EXPECT_EQ(app.reg->project_of(label), b);
  EXPECT_EQ(app.wp->get(label), (ProjectInfo{b, false}));
  // The binding has to precede creation: the new window asks for its own project and gets no
  // event, so a later binding could leave it with an empty answer.
  EXPECT_TRUE(app.ops->bound_at_create[label]);
  EXPECT_EQ(app.ops->titles[label], b + " \u2014 Norvane");
  EXPECT_EQ(app.ops->focused.back(), label);
  EXPECT_EQ(app.sink->items.size(), 1u);  // a new window asks for its project itself
  EXPECT_EQ(app.table->rows.count(b), 1u);
}

TEST(Windows, FreeWindowsAndTheCaller) {
  App app;
  std::string a = app.folder("a"), b = app.folder("b"), c = app.folder("c");
  app.reg->set("project-free1", std::nullopt);
  app.reg->set("project-free2", std::nullopt);
  // The caller is free: it is chosen over earlier free windows.
  EXPECT_EQ(app.open(a, "project-free2").target, WindowTarget::Current);
  EXPECT_EQ(app.reg->project_of("project-free2"), a);
  // The caller shows a project: the first free window in registration order.
  EXPECT_EQ(app.open(b, "project-free2").target, WindowTarget::Current);
  // Free at this point are main and project-free1; main was registered first and wins.
  EXPECT_EQ(app.reg->project_of("main"), b);
  // No caller (a second launch): also the first free one.
  EXPECT_EQ(app.open(c).target, WindowTarget::Current);
  EXPECT_EQ(app.reg->project_of("project-free1"), c);
}

TEST(Windows, SameTwelveDigitsGetANumber) {
  App app;
  std::string a = app.folder("a"), b = app.folder("b");
  app.open(a, "main");
  // Another window already carries the label that b's key would give.
  std::string taken = label_of(b);
  // Only a registry entry is added, with no window created, so the collision check has to consult
  // the registry and not just the open windows.
  app.reg->set(taken, app.folder("other"));
  EXPECT_EQ(app.open(b).target, WindowTarget::New);
  EXPECT_EQ(app.reg->project_of(taken + "-2"), b);
  // Rebinding "-2" stops it showing b, and removing it frees the label. With the bare label and
  // "-3" still in use, the next opening of b must fall back into the gap at "-2".
  app.reg->set(taken + "-2", app.folder("other2"));
  app.reg->remove(taken + "-2");
  app.reg->set(taken + "-3", app.folder("other3"));
  // After a window goes its label is free again for whoever needs it.
  auto r = app.open(b);
  EXPECT_EQ(r.target, WindowTarget::New);
  EXPECT_EQ(app.reg->project_of(taken + "-2"), b);
}

TEST(Windows, FailuresLeaveRegistryAndBindingsAsTheyWere) {
  {
    App app;
    std::string a = app.folder("a");
    // The store refuses the record while main is the chosen window. If the claim on main survived,
    // no later folder could use that window.
    app.table->fail = "conexão SQLite corrompida (mutex envenenado)";
    EXPECT_EQ(app.open_error(a, "main"), "conexão SQLite corrompida (mutex envenenado)");
    EXPECT_EQ(app.reg->project_of("main"), std::nullopt);  // still free
    EXPECT_FALSE(app.wp->get("main"));
    EXPECT_TRUE(app.sink->items.empty());
  }
  {
    App app;
    std::string a = app.folder("a"), b = app.folder("b");
    app.open(a, "main");
    app.ops->fail_create = "sem tela";
    EXPECT_EQ(app.open_error(b), "não foi possível abrir a janela de `" + b + "`: sem tela");
    // Just main is left: the entry and binding made ahead of creation have to be withdrawn when
    // the shell reports an error.
    EXPECT_EQ(app.reg->entries().size(), 1u);
    EXPECT_FALSE(app.wp->get(label_of(b)));
    EXPECT_EQ(app.table->rows.count(b), 1u);  // the row written before stays
    // `fail_create` is still set from above, so both steps would fail. Getting the store's text
    // back proves that the row is written before the window is created.
    app.table->fail = "disco cheio";
    EXPECT_EQ(app.open_error(b), "disco cheio");
    EXPECT_EQ(app.reg->entries().size(), 1u);
  }
  {
    // The argument `false` gives states without a window registry, so the missing registry is
    // reported before the missing store. The next step adds the registry alone and reaches the
    // store error.
    App app(false);
    std::string a = app.folder("a");
    EXPECT_EQ(app.open_error(a), "registro de janelas indisponível");
    app.states->manage(app.reg);
    EXPECT_EQ(app.open_error(a, "main"), "store indisponível");
    EXPECT_EQ(app.reg->project_of("main"), std::nullopt);
    // With main occupied, the same missing store is met on the path that would create a window,
    // and that path must not leave an entry behind either.
    app.reg->set("main", app.folder("z"));
    EXPECT_EQ(app.open_error(a), "store indisponível");
    EXPECT_EQ(app.reg->entries().size(), 1u);
  }
}

TEST(Windows, FocusOrderAndForgetting) {
  App app;
  app.reg->set("project-a", std::nullopt);
  app.reg->set("project-b", std::nullopt);
  window_focus_recent(*app.states);  // nobody focused yet: the last registered
  app.ops->open.push_back("project-b");
  window_focus_recent(*app.states);
  // Only one focus is recorded for two calls. The first call also picked project-b, the last
  // registered, but the shell did not have it open yet.
  EXPECT_EQ(app.ops->focused, std::vector<std::string>{"project-b"});
  window_focused(*app.states, "main");
  window_focused(*app.states, "project-a");
  window_focused(*app.states, "main");
  window_focused(*app.states, "unknown");
  // Focus arrived as main, project-a, main, unknown. A repeated gain moves the label to the end
  // instead of adding it twice, and an unregistered label is ignored.
  EXPECT_EQ(app.reg->focus_order(), (std::vector<std::string>{"project-a", "main"}));
  EXPECT_EQ(app.reg->most_recent(), "main");
  app.wp->set("main", {"/x", false});
  // Forgetting has to clean three places: the registry entry, the focus order and the binding. A
  // leftover in the focus order would let a destroyed window be picked as most recent.
  window_forget(*app.states, "main");
  EXPECT_EQ(app.reg->focus_order(), std::vector<std::string>{"project-a"});
  EXPECT_FALSE(app.reg->contains("main"));
  EXPECT_FALSE(app.wp->get("main"));
}

TEST(Windows, WindowOfAPath) {
  App app;
  app.reg->set("main", "/w/a");
  // This project lies inside the one main shows, so a path below it matches two windows and the
  // deeper folder must win.
  app.reg->set("project-sub", "/w/a/sub");
  app.reg->set("project-free", std::nullopt);
  // The trailing separators here and in the worktree row for sub are deliberate: matching goes by
  // components, not by text.
  app.reg->set("project-other", "/x/y/");
  app.table->worktrees["/wt/main-1"] = "/w/a";
  app.table->worktrees["/wt/sub-1"] = "/w/a/sub/";
  app.table->worktrees["/wt/orphan"] = "/nowhere";
  // "/w/a/sub/x.txt" lies in both /w/a and /w/a/sub and goes to the deeper one, while
  // "/w/a/subx/y" shares only letters with sub and goes to main. "/wt/main-1/src/file.c" has no
  // row of its own, so its parent folders must be tried until /wt/main-1 leads to /w/a. The orphan
  // has a row, but no window shows its project.
  struct {
    std::optional<std::string> path;
    EventTarget target;
  } cases[] = {
      {std::nullopt, {EventTarget::All, ""}},
      {"/w/a", {EventTarget::One, "main"}},
      {"/w/a//", {EventTarget::One, "main"}},
      {"/x/y", {EventTarget::One, "project-other"}},
      {"/w/a/sub/x.txt", {EventTarget::One, "project-sub"}},
      {"/w/a/subx/y", {EventTarget::One, "main"}},
      {"/w/b", {EventTarget::Nobody, ""}},
      {"/wt/main-1", {EventTarget::One, "main"}},
      {"/wt/main-1/src/file.c", {EventTarget::One, "main"}},
      {"/wt/sub-1", {EventTarget::One, "project-sub"}},
      {"/wt/orphan/f", {EventTarget::Nobody, ""}},
  };
  for (auto& c : cases) EXPECT_EQ(window_for_path(*app.states, c.path), c.target) << c.path.value_or("<none>");

  // A second lookup of the same worktree folder comes from the cache.
  int before = app.table->lookups;
  EXPECT_EQ(window_for_path(*app.states, "/wt/main-1"), (EventTarget{EventTarget::One, "main"}));
  EXPECT_EQ(app.table->lookups, before);

  // A later window with the same folder depth wins a tie.
  App tie;
  tie.reg->set("main", "/t/a");
  tie.reg->set("project-2", "/t/a/");
  EXPECT_EQ(window_for_path(*tie.states, "/t/a/f"), (EventTarget{EventTarget::One, "project-2"}));

  // Without a registry every window gets it.
  App bare(false);
  EXPECT_EQ(window_for_path(*bare.states, "/w/a"), (EventTarget{EventTarget::All, ""}));
}

TEST(Windows, EventsForAPathGoWhereTheRuleSays) {
  App app;
  app.reg->set("main", "/w/a");
  emit_for_path(*app.states, std::string("/w/a/f"), "fs://changed", {{"path", "/w/a/f"}, {"mtime", nullptr}});
  emit_for_path(*app.states, std::string("/elsewhere"), "fs://changed", {{"path", "/elsewhere"}});
  emit_for_path(*app.states, std::nullopt, "fs://tree-changed", {{"root", "/w/a"}});
  // Three events were sent and two arrive: "/elsewhere" belongs to no window and is dropped, while
  // the one without a path goes to every window, recorded as "*".
  ASSERT_EQ(app.sink->items.size(), 2u);
  EXPECT_EQ(app.sink->items[0].window, "main");
  EXPECT_EQ(app.sink->items[0].payload.dump(), "{\"path\":\"/w/a/f\",\"mtime\":null}");
  EXPECT_EQ(app.sink->items[1].window, "*");
}

TEST(Windows, WatcherNotificationsGoToTheWindowOfTheirPath) {
  App app;
  app.reg->set("main", "/w/a");
  app.reg->set("project-b", "/w/b");
  forward_watcher_event(*app.states, {WatcherEvent::FileChanged, "/w/b/x.txt", 42});
  // A file without a modification time still produces the `mtime` key, with null as its value.
  forward_watcher_event(*app.states, {WatcherEvent::FileChanged, "/w/a/gone.txt", std::nullopt});
  forward_watcher_event(*app.states, {WatcherEvent::TreeChanged, "/w/a", std::nullopt});
  forward_watcher_event(*app.states, {WatcherEvent::FileChanged, "/outro/y", 1});  // nobody shows it
  ASSERT_EQ(app.sink->items.size(), 3u);
  EXPECT_EQ(app.sink->items[0].window, "project-b");
  EXPECT_EQ(app.sink->items[0].payload.dump(), "{\"path\":\"/w/b/x.txt\",\"mtime\":42}");
  EXPECT_EQ(app.sink->items[1].window, "main");
  EXPECT_EQ(app.sink->items[1].payload.dump(), "{\"path\":\"/w/a/gone.txt\",\"mtime\":null}");
  EXPECT_EQ(app.sink->items[2].event, "fs://tree-changed");
  // A tree change carries its path under `root` and has no `mtime` key, unlike a file change.
  EXPECT_EQ(app.sink->items[2].payload.dump(), "{\"root\":\"/w/a\"}");
}

// The page names the root of every file operation, so the root itself is checked: only
// what lies in a project a window shows (or in one of its worktrees) may be changed, and
// a new folder may also be made in a folder the user chose in the folder dialog. The
// file operations ask through the scope the window process registers.
TEST(Windows, ThePageChangesOnlyWhatTheWindowsShow) {
  App app;
  std::string p = app.folder("p"), worktree = app.folder("wt"), chosen = app.folder("escolhida");
  std::string outside = app.folder("fora");
  for (const auto& root : {p, worktree, chosen}) {
    fs::create_directories(root + "/src");
    std::ofstream(root + "/src/a.txt") << "x";
    std::ofstream(root + "/notes.md") << "x";
  }
  fs::create_directories(outside + "/alheia");
  // The row ties the worktree to p, so it becomes changeable only once a window shows p.
  app.table->worktrees[worktree] = p;
  auto folders = std::make_shared<ChosenFolders>();
  folders->add(chosen);
  app.states->manage(folders);
  // Registered under the interface type `files::PageScope`, because that is the type the file
  // commands look for; under its concrete type it would not be found.
  app.states->manage<files::PageScope>(std::make_shared<WindowsPageScope>(*app.states));
  Dispatcher d(app.states, make_inline_executor());
  files::register_ops_commands(d);
  // `call_now` runs the handler on this thread and returns its answer, so the disk can be checked
  // right after each call.
  auto call = [&](const std::string& cmd, Json args) {
    Invocation inv;
    inv.name = cmd;
    inv.payload = std::move(args);
    return d.call_now(inv);
  };
  // No window shows a project yet: nothing may be changed.
  EXPECT_EQ(call("fs_create_file", {{"root", p}, {"parent", p}, {"name", "x"}}),
            std::make_pair(false, "caminho `" + p + "` fora dos projetos abertos"));
  app.reg->set("main", p);
  // The refusals cover a root above every project, an unrelated folder, and a rename and a delete
  // in the chosen folder, which admits creations only. The accepted cases include a root below the
  // project, p + "/src", because a root needs to lie inside a project and not equal its folder.
  struct Case {
    std::string cmd;
    Json args;
    bool ok;
  } cases[] = {
      {"fs_delete", {{"root", "/"}, {"path", outside + "/alheia"}}, false},
      {"fs_delete", {{"root", outside}, {"path", outside + "/alheia"}}, false},
      {"fs_create_file", {{"root", outside}, {"parent", outside}, {"name", "x"}}, false},
      {"fs_rename", {{"root", chosen}, {"path", chosen + "/notes.md"}, {"newName", "y.md"}}, false},
      {"fs_delete", {{"root", chosen}, {"path", chosen + "/src"}}, false},
      {"fs_create_dir", {{"root", chosen}, {"parent", chosen}, {"name", "minha-loja"}}, true},
      {"fs_create_file", {{"root", p}, {"parent", p + "/src"}, {"name", "novo.ts"}}, true},
      {"fs_create_dir", {{"root", p + "/src"}, {"parent", p + "/src"}, {"name", "sub"}}, true},
      {"fs_rename", {{"root", worktree}, {"path", worktree + "/notes.md"}, {"newName", "n.md"}}, true},
      {"fs_delete", {{"root", worktree}, {"path", worktree + "/src"}}, true},
  };
  for (const auto& c : cases) {
    auto [ok, text] = call(c.cmd, c.args);
    EXPECT_EQ(ok, c.ok) << c.cmd << " " << c.args.dump() << ": " << text;
    // The message names the root the page gave, not the path to be changed.
    if (!c.ok) EXPECT_EQ(text, "caminho `" + c.args["root"].get<std::string>() + "` fora dos projetos abertos");
  }
  // The answers alone do not prove that nothing happened, so the disk is checked too: refused
  // deletions and renames left their files, accepted ones took effect.
  EXPECT_TRUE(fs::exists(outside + "/alheia"));
  EXPECT_TRUE(fs::exists(chosen + "/src/a.txt") && fs::exists(chosen + "/notes.md") && fs::exists(chosen + "/minha-loja"));
  EXPECT_TRUE(fs::exists(p + "/src/novo.ts") && fs::exists(p + "/src/sub"));
  EXPECT_TRUE(fs::exists(worktree + "/n.md") && !fs::exists(worktree + "/src"));
}
