/*
 * Finds out how the running copy was installed and puts new package bytes in place to match.
 * installation_detect fills an Installation, and install_package chooses its path by that type: an
 * AppImage is overwritten directly, while .deb and .rpm bytes go to a temporary PackageFile that
 * the package tool reads. install_with_rights runs the tool through pkexec first and turns to
 * ask_password and sudo when that fails. Errors travel as text, with an empty string meaning
 * success.
 */
#include "src/update/install.h"

#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"

namespace nv::update {

namespace {

constexpr const char* kPromptTitle = "Norvane — atualização";
// Shown by kdialog; the zenity call passes the title alone.
constexpr const char* kPromptText = "Senha de administrador para instalar a atualização do Norvane:";

// Follows the kernel's link to the running program. Empty when the link can't be read, which
// leaves the installation type Unknown unless APPIMAGE settles it.
std::string self_executable() {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  std::string path = target.string();
  // The package tool may have replaced the file under the running process.
  const std::string deleted = " (deleted)";
  // Linux adds this suffix once the file is unlinked. "/usr/bin/norvane (deleted)" becomes
  // "/usr/bin/norvane", which the package lists know and a restart can start.
  if (ends_with(path, deleted)) path.resize(path.size() - deleted.size());
  return path;
}

// Compares whole lines, so "/usr/bin/norvane" does not match "/usr/bin/norvane-x". A list file
// that can't be opened counts as not listed.
bool listed_in(const std::string& list_file, const std::string& path) {
  std::ifstream in(list_file);
  for (std::string line; std::getline(in, line);)
    if (line == path) return true;
  return false;
}

// The package file in a private folder of its own, removed with this object.
struct PackageFile {
  // `error` must be checked before `path` is used: it is empty only when the file was written.
  std::string dir, path, error;
  PackageFile(std::string_view bytes, const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/norvane-update-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      error = "não foi possível criar a pasta temporária: " + errno_text(errno);
      return;
    }
    dir = pattern;
    // Root reads it through the package tool; nobody else may.
    ::chmod(dir.c_str(), 0711);
    path = dir + "/" + name;
    error = write_file_atomic(path, bytes, 0644);
  }
  ~PackageFile() {
    // `dir` stays empty when mkdtemp fails, so there is nothing to remove then. After a failed
    // write the folder exists and is still removed.
    if (!dir.empty()) remove_tree(dir);
  }
};

// The tool's own lines, cut short, with anything that matches the secret removed.
std::string tool_output(const ProcessResult& r, const std::string& secret) {
  // Standard error wins when it has text; standard output is the fallback.
  std::string text = trim(r.err.empty() ? r.out : r.err);
  if (!secret.empty())
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret)) text.replace(at, secret.size(), "***");
  // Cutting comes after the secret is replaced: a cut through the middle of it would leave a piece
  // that the search no longer matches.
  text = one_line(utf8_prefix(utf8_sanitize(text), 300));
  return text;
}

// The most basic cause wins: an error of the run itself, then a signal, then the exit code, as in
// "saída 1".
std::string status_text(const ProcessResult& r) {
  if (!r.error.empty()) return r.error;
  if (r.signal) return "encerrado por " + signal_name(r.signal);
  return "saída " + std::to_string(r.exit_code);
}

// The password from zenity, else kdialog: the secret, or none with the reason.
bool ask_password(const std::string& path_value, std::string* password, std::string* why) {
  std::vector<std::string> argv;
  if (!find_on_path("zenity", path_value).empty())
    argv = {"zenity", "--password", "--title", kPromptTitle};
  else if (!find_on_path("kdialog", path_value).empty())
    argv = {"kdialog", "--title", kPromptTitle, "--password", kPromptText};
  if (argv.empty()) {
    *why = "sem zenity nem kdialog para pedir a senha de administrador";
    return false;
  }
  ProcessSpec spec;
  spec.argv = argv;
  spec.env_set["PATH"] = path_value;
  spec.output_cap = 4096;
  ProcessResult r = run_process(spec);
  if (!r.ok()) {
    // Overwritten on the failure path too, as the dialog may have printed something before it
    // ended.
    sodium_memzero(r.out.data(), r.out.size());
    *why = "senha de administrador não informada";
    return false;
  }
  std::string answer = r.out;
  sodium_memzero(r.out.data(), r.out.size());
  // Drops just the line end the dialog prints after the answer; spaces stay, since they may belong
  // to the password.
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  *password = std::move(answer);
  if (password->empty()) {
    *why = "senha de administrador não informada";
    return false;
  }
  return true;
}

// Returns "" on success. Any unsuccessful pkexec run leads on to the password prompt, whether the
// helper or the tool under it failed. The pkexec reason is reported only if sudo never gets to
// run; otherwise sudo's own outcome is the answer.
std::string install_with_rights(const std::vector<std::string>& tool, const std::string& path_value) {
  std::vector<std::string> pkexec_argv = {"pkexec"};
  pkexec_argv.insert(pkexec_argv.end(), tool.begin(), tool.end());
  std::string pkexec_failure = "pkexec ausente";
  if (!find_on_path("pkexec", path_value).empty()) {
    ProcessSpec spec;
    spec.argv = pkexec_argv;
    spec.env_set["PATH"] = path_value;
    ProcessResult r = run_process(spec);
    if (r.ok()) return "";
    pkexec_failure = "pkexec falhou (" + status_text(r) + ")";
  }

  std::string password, why;
  if (!ask_password(path_value, &password, &why)) return pkexec_failure + "; " + why;
  if (find_on_path("sudo", path_value).empty()) {
    sodium_memzero(password.data(), password.size());
    return pkexec_failure + "; sudo ausente";
  }
  ProcessSpec spec;
  spec.argv = {"sudo", "-S", "-p", ""};
  spec.argv.insert(spec.argv.end(), tool.begin(), tool.end());
  spec.env_set["PATH"] = path_value;
  // With -S sudo reads the password from standard input, so the input has to be connected; the
  // newline below ends the password.
  spec.stdin_null = false;
  spec.input = password + "\n";
  ProcessResult r = run_process(spec);
  sodium_memzero(spec.input.data(), spec.input.size());
  std::string failure;
  if (!r.ok()) {
    failure = "a instalação pelo sudo falhou (" + status_text(r) + ")";
    // Needs the password still intact to blank it out of the tool's text, so the wipe of
    // `password` comes after this.
    if (auto out = tool_output(r, password); !out.empty()) failure += ": " + out;
  }
  sodium_memzero(password.data(), password.size());
  return failure;
}

}  // namespace

std::string bundle_type_word(BundleType type) {
  switch (type) {
    case BundleType::AppImage: return "appimage";
    case BundleType::Deb: return "deb";
    case BundleType::Rpm: return "rpm";
    default: return "unknown";
  }
}

// Exact match of the lower-case words: "Deb" gives Unknown.
BundleType bundle_type_from_word(const std::string& word) {
  if (word == "appimage") return BundleType::AppImage;
  if (word == "deb") return BundleType::Deb;
  if (word == "rpm") return BundleType::Rpm;
  return BundleType::Unknown;
}

// The image is asked about first, then dpkg's list, then rpm, so that the rpm process is started
// only when the cheaper checks found nothing. When none matches, the type stays Unknown and
// install_package refuses it.
Installation installation_detect() {
  Installation where;
  where.executable = self_executable();
  // The variable counts only as an absolute path to something that exists. A restart then starts
  // the image file, not the program inside it.
  if (const char* image = std::getenv("APPIMAGE"); image && image[0] == '/' && ::access(image, F_OK) == 0) {
    where.type = BundleType::AppImage;
    where.appimage = image;
    where.executable = image;
    return where;
  }
  if (where.executable.empty()) return where;
  if (listed_in("/var/lib/dpkg/info/norvane.list", where.executable)) {
    where.type = BundleType::Deb;
    return where;
  }
  if (std::string rpm = find_on_path("rpm", "/usr/bin:/bin"); !rpm.empty()) {
    ProcessSpec spec;
    spec.argv = {rpm, "-qf", "--quiet", where.executable};
    spec.timeout = std::chrono::seconds(10);
    // rpm -qf exits with 0 when a package owns the file; a timeout or failure leaves the type
    // Unknown.
    if (run_process(spec).ok()) where.type = BundleType::Rpm;
  }
  return where;
}

std::string install_package(const Installation& where, std::string_view package, const std::string& version,
                            const std::string& path_value) {
  switch (where.type) {
    case BundleType::AppImage: {
      // The new image takes the old one's place in one rename, keeping its mode.
      struct stat st {};
      if (::stat(where.appimage.c_str(), &st) != 0)
        return "AppImage não encontrada em " + where.appimage + ": " + errno_text(errno);
      // The mask keeps permission bits and drops the file type: 0100755 becomes 0755, so the new
      // image stays executable.
      if (auto err = write_file_atomic(where.appimage, package, st.st_mode & 07777); !err.empty())
        return "não foi possível substituir " + where.appimage + ": " + err;
      return "";
    }
    case BundleType::Deb:
    case BundleType::Rpm: {
      bool deb = where.type == BundleType::Deb;
      // Version "2.1.0" gives "norvane-2.1.0.deb" or ".rpm". The object must outlive the install
      // call below, because its destructor deletes the file the tool reads.
      PackageFile file(package, std::string("norvane-") + version + (deb ? ".deb" : ".rpm"));
      if (!file.error.empty()) return file.error;
      return install_with_rights(deb ? std::vector<std::string>{"dpkg", "-i", file.path}
                                     : std::vector<std::string>{"rpm", "-U", "--replacepkgs", file.path},
                                 path_value);
    }
    default:
      return "instalação não reconhecida: só a AppImage e os pacotes .deb e .rpm se atualizam sozinhos";
  }
}

}  // namespace nv::update
